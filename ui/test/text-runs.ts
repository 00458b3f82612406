/** The longest stretch of text between two break opportunities (a blank, a <wbr> or a block) under an element. */
export function longestRun(root: Element): number {
  let longest = 0;
  let run = 0;
  const walker = root.ownerDocument.createTreeWalker(root, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.nodeType === Node.ELEMENT_NODE) {
      if ((n as Element).tagName !== "SPAN" && (n as Element).tagName !== "B") run = 0;
      continue;
    }
    for (const c of (n as Text).data) {
      run = /\s/.test(c) ? 0 : run + c.length;
      longest = Math.max(longest, run);
    }
  }
  return longest;
}
