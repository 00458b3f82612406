import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { HAS_SHELL } from "./lib/api";
import { askEarly } from "./lib/early";
import { reportStartScreen, takeOverStartScreen } from "./lib/startScreen";
import { applyStoredTheme } from "./shared/theme";
import "./styles.css";

applyStoredTheme();
takeOverStartScreen();
if (HAS_SHELL) {
  askEarly();
  reportStartScreen();
}
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
