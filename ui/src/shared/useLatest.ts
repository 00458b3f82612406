// A ref that always holds the value of the latest drawing, for callbacks that outlive the drawing they were made in.
import { useRef, type RefObject } from "react";

export function useLatest<T>(value: T): RefObject<T> {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}
