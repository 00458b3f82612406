// The screens loaded after the first screen is drawn (see shared/later).
import { later } from "./shared/later";

export const LaterComposer = later(() => import("./compose/Composer").then((m) => m.Composer));
export const LaterSettingsDialog = later(() => import("./settings/SettingsDialog").then((m) => m.SettingsDialog));
export const LaterShortcutsDialog = later(() => import("./mail/ShortcutsDialog").then((m) => m.ShortcutsDialog));
export const LaterSetupScreen = later(() => import("./setup/SetupScreen").then((m) => m.SetupScreen));
