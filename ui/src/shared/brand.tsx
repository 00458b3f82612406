// The logo mark and the product wordmark.

function layer(y: number): string {
  return `M32 ${y + 24} L56 ${y + 13.5} Q58 ${y + 12} 56 ${y + 10.5} L32 ${y} L8 ${y + 10.5} Q6 ${y + 12} 8 ${y + 13.5} Z`;
}

export function LogoMark({ size = 30 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" aria-hidden="true" className="shrink-0">
      <path d={layer(36)} fill="currentColor" stroke="currentColor" strokeWidth={2} strokeLinejoin="round" opacity={0.35} />
      <path d={layer(24)} fill="currentColor" stroke="currentColor" strokeWidth={2} strokeLinejoin="round" opacity={0.75} />
      <path d={layer(10)} className="fill-cherry stroke-cherry" strokeWidth={2} strokeLinejoin="round" />
      <path d="M32 10 L56 20.5 Q57 21 56 21.6 L33.5 26.6 Q32 27 30.5 26.6 L8 21.6 Q7 21 8 20.5Z" className="fill-cherry-soft" />
    </svg>
  );
}

export function Wordmark({ large = false }: { large?: boolean }) {
  return (
    <span className="inline-flex items-center gap-2 text-ink">
      <LogoMark size={large ? 40 : 28} />
      <span className={`font-display font-bold tracking-[-0.04em] ${large ? "text-[26px]" : "text-[18px]"}`}>
        Quen<span className="text-cherry">lor</span>
      </span>
      <span
        className={`rounded-full bg-cherry-tint font-medium text-cherry ${large ? "px-2.5 py-0.5 text-sm" : "px-2 py-px text-label"}`}
      >
        Mail
      </span>
    </span>
  );
}
