// The page bridge: everything the page calls on the desktop host goes through here.
export * from "./host";
export * from "./commands";
