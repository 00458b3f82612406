// The context that carries the text table and the locale to every component (German when no provider is present).
import { createContext, useContext } from "react";
import { TEXTS_DE, type Texts } from "../lib/texts";

export interface TextsValue {
  t: Texts;
  locale: string;
}

export const TextsContext = createContext<TextsValue>({ t: TEXTS_DE, locale: "de-DE" });

export function useTexts(): TextsValue {
  return useContext(TextsContext);
}
