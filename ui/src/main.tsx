import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { HAS_SHELL } from "./lib/api";
import { askEarly } from "./lib/early";
import { applyStoredTheme } from "./lib/theme";
import "./styles.css";

applyStoredTheme();
if (HAS_SHELL) askEarly();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
