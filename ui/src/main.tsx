import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { HAS_SHELL } from "./lib/api";
import { askEarly } from "./lib/early";
import { reportStartScreen, takeOverStartScreen } from "./lib/startScreen";
import { applyStoredTheme } from "./shared/theme";
import "./styles.css";

// The bundle has been read and its modules run: measurements of the start take the script's share from here.
performance.mark("script-run");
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
