// One recipient list of the composer: chips in front of a free-text input, with address-book suggestions.
import { useEffect, useId, useImperativeHandle, useRef, useState, type ClipboardEvent, type KeyboardEvent, type Ref } from "react";
import { X } from "lucide-react";
import { Avatar } from "../shared/widgets";
import { api } from "../lib/api";
import { shortSender } from "../lib/format";
import { bareAddress, formatAddress, isValidAddress, splitRecipients } from "../lib/mailtext";
import type { Contact } from "../lib/model";
import { useTexts } from "../shared/useTexts";

/** Suggestions are asked for once typing has paused this long. */
export const SUGGEST_DELAY_MS = 80;
/** Leaving the field turns the typed text into a chip after this long (a click on a suggestion comes first). */
export const BLUR_ADD_DELAY_MS = 150;

/** What the composer may ask of a field: take over the text still being typed, as leaving the field does. */
export interface RecipientFieldHandle {
  commit(): void;
}

export interface RecipientFieldProps {
  id: string;
  label: string;
  value: string[];
  onChange: (value: string[]) => void;
  autoFocus?: boolean;
  ref?: Ref<RecipientFieldHandle>;
}

/** The identity of a recipient text in duplicate tests. */
export function recipientKey(text: string): string {
  return bareAddress(text).toLowerCase();
}

/**
 * What a chip shows: the display name as the list shows names (without reordering controls or padding), or
 * the bare address when the text has no name or its name reads like another address.
 */
export function chipLabel(text: string): string {
  const lt = text.indexOf("<");
  let name = "";
  if (lt >= 0) {
    name = text.slice(0, lt).trim();
    if (name.startsWith('"')) name = name.slice(1);
    if (name.endsWith('"')) name = name.slice(0, -1);
  }
  return shortSender({ name, address: bareAddress(text) });
}

export function RecipientField({ id, label, value, onChange, autoFocus = false, ref }: RecipientFieldProps) {
  const { t } = useTexts();
  const [text, setTextState] = useState("");
  // the typed text as of the latest keystroke, ahead of the next render
  const typed = useRef("");
  const setText = (v: string) => {
    typed.current = v;
    setTextState(v);
  };
  // The address book's answer and the text it answers: a list that answers an earlier text is not shown, and
  // Enter or Tab never pick from it (the typed text may have moved far beyond what it matched).
  const [answer, setAnswer] = useState<{ query: string; contacts: Contact[] }>({ query: "", contacts: [] });
  const [highlight, setHighlight] = useState(0);
  const listId = useId();
  const input = useRef<HTMLInputElement>(null);
  const blurTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // The list as last given, for the additions that run after a delay.
  const current = useRef(value);
  current.current = value;

  useEffect(() => {
    if (autoFocus) input.current?.focus();
    // only when the field is created
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => () => clearTimeout(blurTimer.current), []);

  useEffect(() => {
    const query = text.trim();
    if (query === "") {
      setAnswer({ query: "", contacts: [] });
      return;
    }
    let stale = false;
    const timer = setTimeout(() => {
      void api.contacts.suggest(query).then((contacts) => {
        if (stale) return;
        const chosen = new Set(value.map(recipientKey));
        setAnswer({ query, contacts: (Array.isArray(contacts) ? contacts : []).filter((c) => !chosen.has(c.address)) });
        setHighlight(0);
      });
    }, SUGGEST_DELAY_MS);
    return () => {
      stale = true;
      clearTimeout(timer);
    };
  }, [text, value]);

  const add = (raw: string) => {
    const items = splitRecipients(raw);
    if (items.length === 0) return;
    const chosen = new Set(current.current.map(recipientKey));
    const added: string[] = [];
    for (const item of items) {
      const key = recipientKey(item);
      if (chosen.has(key)) continue;
      chosen.add(key);
      added.push(item);
    }
    const next = [...current.current, ...added];
    current.current = next;
    onChange(next);
    setText("");
    setAnswer({ query: "", contacts: [] });
  };

  useImperativeHandle(ref, () => ({
    commit: () => {
      if (typed.current.trim() !== "") add(typed.current);
    },
  }));

  const pick = (contact: Contact) => {
    add(formatAddress(contact));
    input.current?.focus();
  };

  const remove = (index: number) => {
    const next = current.current.filter((_, i) => i !== index);
    current.current = next;
    onChange(next);
  };

  const suggestions = answer.query === text.trim() ? answer.contacts : [];
  const shown = suggestions.length > 0;

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    const blank = text.trim() === "";
    if ((e.key === "ArrowDown" || e.key === "ArrowUp") && shown) {
      e.preventDefault();
      const n = suggestions.length;
      setHighlight((h) => (e.key === "ArrowDown" ? (h + 1) % n : (h - 1 + n) % n));
    } else if ((e.key === "Enter" || e.key === "Tab") && shown && !blank) {
      e.preventDefault();
      pick(suggestions[Math.min(highlight, suggestions.length - 1)]);
    } else if ((e.key === "Enter" || e.key === "Tab") && !blank) {
      if (e.key === "Enter") e.preventDefault();
      add(text);
    } else if (e.key === "Backspace" && text === "" && current.current.length > 0) {
      remove(current.current.length - 1);
    } else if (e.key === "Escape" && shown) {
      // The suggestions close; the dialog around the field must not.
      e.preventDefault();
      e.stopPropagation();
      setAnswer({ query: "", contacts: [] });
    }
  };

  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    const pasted = e.clipboardData.getData("text/plain");
    if (!/[,;\r\n]/.test(pasted)) return;
    e.preventDefault();
    add(text + pasted.replace(/\r\n|\r|\n/g, ","));
  };

  const onBlur = () => {
    const left = typed.current;
    clearTimeout(blurTimer.current);
    blurTimer.current = setTimeout(() => {
      if (left.trim() !== "") add(left);
      setAnswer({ query: "", contacts: [] });
    }, BLUR_ADD_DELAY_MS);
  };

  const optionId = (i: number) => `${listId}-${i}`;

  return (
    <div className="relative min-w-0 flex-1" onClick={() => input.current?.focus()}>
      <div className="flex min-h-9 flex-wrap items-center gap-1 py-1">
        {value.map((r, i) => {
          const valid = isValidAddress(r);
          return (
            <span
              key={`${i}\u0001${r}`}
              title={r}
              data-invalid={valid ? undefined : "true"}
              className={`inline-flex h-7 max-w-[260px] items-center gap-1 rounded-full pr-1 pl-3 text-caption ${
                valid ? "bg-sand text-ink" : "bg-bad-tint text-bad"
              }`}
            >
              <span dir="auto" className="truncate">
                {chipLabel(r)}
              </span>
              <button
                type="button"
                className="inline-flex h-5 w-5 shrink-0 items-center justify-center rounded-full hover:bg-line"
                aria-label={`${t.remove}: ${r}`}
                onClick={(e) => {
                  e.stopPropagation();
                  remove(i);
                }}
              >
                <X size={12} aria-hidden="true" />
              </button>
            </span>
          );
        })}
        <input
          ref={input}
          id={id}
          type="text"
          role="combobox"
          aria-label={label}
          aria-expanded={shown}
          aria-controls={listId}
          aria-autocomplete="list"
          aria-activedescendant={shown ? optionId(highlight) : undefined}
          autoComplete="off"
          spellCheck={false}
          dir="auto"
          className="h-7 min-w-[120px] flex-1 bg-transparent text-sm text-ink outline-none"
          value={text}
          onChange={(e) => {
            const v = e.target.value;
            if (v.endsWith(",") || v.endsWith(";")) add(v.slice(0, -1));
            else setText(v);
          }}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
          onBlur={onBlur}
        />
      </div>
      <ul
        id={listId}
        role="listbox"
        aria-label={label}
        hidden={!shown}
        className="absolute top-full left-0 z-50 mt-1 w-[min(420px,100%)] overflow-hidden rounded-md bg-tile py-1 shadow-lift"
        onMouseDown={(e) => e.preventDefault()}
      >
        {suggestions.map((c, i) => (
          <li
            key={c.address}
            id={optionId(i)}
            role="option"
            aria-selected={i === highlight}
            className={`flex cursor-pointer items-center gap-3 px-3 py-2 ${i === highlight ? "bg-sand" : ""}`}
            onMouseEnter={() => setHighlight(i)}
            onClick={(e) => {
              e.stopPropagation();
              pick(c);
            }}
          >
            <Avatar name={c.name} address={c.address} size={30} />
            <span className="min-w-0">
              {c.name && <span className="block truncate text-sm text-ink">{c.name}</span>}
              <span className="block truncate text-caption text-muted">{c.address}</span>
            </span>
          </li>
        ))}
      </ul>
    </div>
  );
}
