import { startPage } from "./startPage";
import "./styles/index.css";

const container = document.getElementById("root");
if (container) startPage(container);
