import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { HAS_SHELL } from "./lib/api";
import { askEarly, takeEarlyStart, type StartAnswers } from "./lib/early";
import { reportStartScreen, takeOverStartScreen } from "./lib/startScreen";
import { applyStoredTheme } from "./shared/theme";
import "./styles.css";

applyStoredTheme();
takeOverStartScreen();
const root = createRoot(document.getElementById("root")!);
const draw = (start?: StartAnswers) =>
  root.render(
    <StrictMode>
      <App start={start} />
    </StrictMode>,
  );
if (HAS_SHELL) {
  askEarly();
  reportStartScreen();
  void takeEarlyStart().then(draw);
} else {
  draw();
}
