// The sanitiser's cases, run in jsdom and again in a real browser engine.
export interface SanitizeCase {
  name: string;
  input: string;
  output: string;
}

export const SANITIZE_CASES: SanitizeCase[] = [
  { name: "script element", input: "<p>a<script>alert(1)</script>b</p>", output: "<p>ab</p>" },
  { name: "unclosed script tag", input: "<p>x</p><ScRiPt src=//x.example/a.js>evil()", output: "<p>x</p>evil()" },
  { name: "style element", input: "<style>body{display:none}</style><p>x</p>", output: "<p>x</p>" },
  {
    name: "event handlers in any quoting",
    input: `<div onclick="x()" onMouseOver='y()' data-x=1>t</div><b onload=alert(1)>x</b>`,
    output: "<div>t</div><b>x</b>",
  },
  {
    name: "handler-like words outside tags stay",
    input: `<p>so onload = "x" bleibt</p>`,
    output: `<p>so onload = "x" bleibt</p>`,
  },
  { name: "javascript link", input: `<a href="javascript:alert(1)">x</a>`, output: "<a>x</a>" },
  { name: "javascript link with blanks and case", input: `<a href=' JaVaScRiPt:alert(1)'>x</a>`, output: "<a>x</a>" },
  { name: "javascript link hidden by a character reference", input: `<a href="jav&#x61;script:alert(1)">x</a>`, output: "<a>x</a>" },
  { name: "vbscript and data links", input: `<a href="vbscript:x">v</a><a href="data:text/html,<b>">d</a>`, output: "<a>v</a><a>d</a>" },
  { name: "relative link", input: `<a href="/settings">r</a>`, output: "<a>r</a>" },
  {
    name: "https link trimmed, other attributes gone",
    input: `<a href="  https://example.org/a?b=1&amp;c=2  " target="_blank" class="x" title="t">x</a>`,
    output: `<a href="https://example.org/a?b=1&amp;c=2">x</a>`,
  },
  { name: "mailto link in any case", input: `<a href="MAILTO:a@b.de">m</a>`, output: `<a href="MAILTO:a@b.de">m</a>` },
  {
    name: "forms go with their content",
    input: `<p>a</p><form action="https://evil.example"><input name="a" value="b"><button>Go</button></form><p>b</p>`,
    output: "<p>a</p><p>b</p>",
  },
  { name: "stray form tag and controls", input: `<form><input type="image" src="x.png"><button>Go</button>`, output: "Go" },
  { name: "text areas and selects", input: "<textarea>secret</textarea><select><option>1</option></select>x", output: "x" },
  { name: "remote image", input: `<p>a<img src="https://tracker.example/p.gif" width="1">b</p>`, output: "<p>ab</p>" },
  { name: "data image", input: `<img src="data:image/png;base64,iVBORw0KGgo=">`, output: "" },
  { name: "styles and their urls", input: `<p style="background:url(https://t.example/x)">x</p>`, output: "<p>x</p>" },
  {
    name: "picture, video and audio",
    input: `<picture><source srcset="https://t.example/a.webp"><img src="https://t.example/a.png"></picture><video poster="https://t.example/p.jpg"></video><audio src="https://t.example/a.mp3"></audio>`,
    output: "",
  },
  { name: "frames, objects and embeds", input: `<iframe src="https://x.example"></iframe><object data="x"></object><embed src="y">z`, output: "z" },
  { name: "meta, link and base", input: `<meta http-equiv="refresh" content="0;url=https://x.example"><link rel="stylesheet" href="https://x.example/a.css"><base href="https://x.example/">t`, output: "t" },
  { name: "svg and math with content", input: `<svg><a href="https://x.example"><text>t</text></a></svg><math><mi>x</mi></math>y`, output: "y" },
  { name: "noscript and template", input: "z<noscript><p>n</p></noscript><template><p>t</p></template><title>T</title>", output: "z" },
  { name: "kept quote class only", input: `<div class="vorq-quote other" id="q">q</div>`, output: `<div class="vorq-quote">q</div>` },
  { name: "both kept classes keep the signature", input: `<div class="vorq-quote vorq-signature">s</div>`, output: `<div class="vorq-signature">s</div>` },
  { name: "other classes go", input: `<span class="x" style="color:red">y</span>`, output: "<span>y</span>" },
  { name: "headings five and six are unwrapped", input: "<h4>a</h4><h5>b</h5><h6>c</h6>", output: "<h4>a</h4>bc" },
  { name: "unknown elements are unwrapped", input: `<font color="red">rot</font><center><b>x</b></center>`, output: "rot<b>x</b>" },
  {
    name: "tables stay without attributes",
    input: `<table border="1"><tr><td colspan="2">x</td></tr></table>`,
    output: "<table><tbody><tr><td>x</td></tr></tbody></table>",
  },
  { name: "comments and entities stay", input: "<p>a<!-- c -->b &amp; &lt;c&gt;</p>", output: "<p>a<!-- c -->b &amp; &lt;c&gt;</p>" },
  {
    name: "structure stays",
    input: "<ul><li>a</li></ul><ol><li>b</li></ol><blockquote><pre><code>c</code></pre></blockquote><hr><br><s>d</s><u>e</u><i>f</i><em>g</em><strong>h</strong>",
    output: "<ul><li>a</li></ul><ol><li>b</li></ol><blockquote><pre><code>c</code></pre></blockquote><hr><br><s>d</s><u>e</u><i>f</i><em>g</em><strong>h</strong>",
  },
  { name: "a whole document keeps only its body", input: "<html><head><title>T</title></head><body bgcolor=red><p>x</p></body></html>", output: "<p>x</p>" },
];

/** Markup that would make a live page fetch from BASE; after sanitising nothing of it may load. */
export function loadingMarkup(base: string): string {
  return [
    `<img src="${base}/img.png">`,
    `<img srcset="${base}/srcset.png 2x">`,
    `<picture><source srcset="${base}/source.webp"><img src="${base}/pic.png"></picture>`,
    `<video poster="${base}/poster.jpg" src="${base}/video.mp4"></video>`,
    `<audio src="${base}/audio.mp3" autoplay></audio>`,
    `<link rel="stylesheet" href="${base}/style.css">`,
    `<link rel="preload" as="image" href="${base}/preload.png">`,
    `<div style="background-image:url(${base}/background.png)">bg</div>`,
    `<table background="${base}/table.png"><tr><td>t</td></tr></table>`,
    `<iframe src="${base}/frame.html"></iframe>`,
    `<object data="${base}/object.bin"></object>`,
    `<embed src="${base}/embed.bin">`,
    `<input type="image" src="${base}/input.png">`,
    `<svg><image href="${base}/svg.png"></image></svg>`,
    `<script src="${base}/script.js"></script>`,
    `<meta http-equiv="refresh" content="0;url=${base}/refresh">`,
    `<body background="${base}/body.png">`,
  ].join("");
}
