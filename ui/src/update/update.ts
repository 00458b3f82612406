// The update flow: the check at start behind the overlay, the periodic check while the mail screen is shown,
// and the installation itself (download, carry out the queued operations, install, restart).
import { useEffect, useRef } from "react";
import { canSelfUpdate, checkForUpdate, restartApp, type DownloadEvent, type UpdateHandle } from "../lib/api";
import { invoke } from "../lib/bridge";

/** Six hours between two checks of the mail screen. */
export const UPDATE_CHECK_INTERVAL_MS = 21_600_000;

/** Where a package that cannot replace itself finds new versions. */
export const RELEASES_URL = "https://releases.quenlor.com/Quenlor-Releases/Mail/releases";

/** What the root's overlay shows: the check at start, or a download with its progress in whole percent. */
export interface UpdateState {
  state: "checking" | "downloading";
  progress: number;
}

export const CHECKING: UpdateState = { state: "checking", progress: 0 };

/** The root's installation with the overlay; rejects (after the overlay went) when any step failed. */
export type RunUpdate = (handle: UpdateHandle) => Promise<void>;

function byteCount(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
}

/**
 * Downloads the package, carries out every queued operation, installs and restarts. Progress is reported only
 * when the download announced its length. Each step waits for the one before; a failure rejects and nothing
 * after it runs (a failed download flushes nothing).
 */
export async function installUpdate(handle: UpdateHandle, onProgress: (percent: number) => void): Promise<void> {
  let total = 0;
  let received = 0;
  await handle.download((e: DownloadEvent) => {
    if (e.event === "Started") {
      total = byteCount(e.data?.contentLength);
    } else if (e.event === "Progress") {
      received += byteCount(e.data?.chunkLength);
      if (total !== 0) onProgress(Math.min(100, Math.round((received / total) * 100)));
    }
  });
  await invoke("flush_ops", {});
  await handle.install();
  await restartApp();
}

let startCheck: Promise<void> | undefined;

/**
 * The check at start, once per page however often the root is drawn: only a package that can replace itself
 * asks the feed, and an offered version is installed at once. Never rejects. `selfUpdate`: whether the package
 * can replace itself, when that is known already.
 */
export function checkAtStart(run: RunUpdate, selfUpdate?: boolean): Promise<void> {
  startCheck ??= (async () => {
    try {
      if (!(await (selfUpdate ?? canSelfUpdate()))) return;
      const handle = await checkForUpdate();
      if (handle) await run(handle);
    } catch (e) {
      console.warn("Suche nach Updates fehlgeschlagen.", e);
    }
  })();
  return startCheck;
}

/** Forgets the check at start, as a fresh page would (tests). */
export function forgetStartCheck(): void {
  startCheck = undefined;
}

/**
 * Every six hours while the calling screen lives: asks the feed (only when the package can replace itself) and
 * hands a version not announced before to `onFound`. A failed check is ignored; the next period tries again.
 */
export function usePeriodicUpdateCheck(onFound: (handle: UpdateHandle) => void): void {
  const latest = useRef(onFound);
  latest.current = onFound;
  useEffect(() => {
    let active = true;
    let announced = "";
    const check = async () => {
      try {
        if (!(await canSelfUpdate())) return;
        const handle = await checkForUpdate();
        if (!handle) return;
        if (!active || handle.version === announced) {
          // an offer nobody will use: the shell can let go of it
          void handle.close().catch(() => undefined);
          return;
        }
        announced = handle.version;
        latest.current(handle);
      } catch {
        // silent: the next period asks again
      }
    };
    const timer = setInterval(() => void check(), UPDATE_CHECK_INTERVAL_MS);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, []);
}
