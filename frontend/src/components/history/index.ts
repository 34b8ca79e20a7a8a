export { CommitListPane } from "./CommitListPane";
