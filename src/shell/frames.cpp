#include "shell/frames.h"

namespace frames {

namespace {

// Runs after each subframe's document has been parsed. Only an inline document of a direct child of the
// page reports; the page takes a report only from a message frame it made. Sizes come through the
// prototypes' own getters, so that no element of the message named like a property can stand in for them.
// A report goes out only when a value changed. The frames' sandbox disallows scripts, which in the engine
// keeps every event listener, timer and message listener from running in this world too: only the observer
// and a direct call report. The page keeps each frame's last report, so that one sent before the page's
// frame was ready to take it is not lost.
constexpr const char* kScript = R"JS((() => {
  'use strict';
  if (window.top === window || window.parent !== window.top) return;
  if (window.location.href !== 'about:srcdoc') return;
  const getter = (proto, name) => Object.getOwnPropertyDescriptor(proto, name).get;
  const rootOf = getter(Document.prototype, 'documentElement');
  const bodyOf = getter(Document.prototype, 'body');
  const scrollHeight = getter(Element.prototype, 'scrollHeight');
  const clientHeight = getter(Element.prototype, 'clientHeight');
  const rect = Element.prototype.getBoundingClientRect;
  const post = window.parent.postMessage.bind(window.parent);
  let last = '';
  const measure = () => {
    const root = rootOf.call(document);
    if (!root) return;
    const own = Math.ceil(rect.call(root).height);
    const total = scrollHeight.call(root);
    const height = Math.max(own, total > clientHeight.call(root) ? total : 0);
    const viewport = window.innerHeight;
    const key = height + ':' + viewport;
    if (key === last) return;
    last = key;
    post({ quenlorFrame: { height, viewport } }, '*');
  };
  const observer = new ResizeObserver(measure);
  const root = rootOf.call(document);
  if (root) observer.observe(root);
  const body = bodyOf.call(document);
  if (body) observer.observe(body);
  measure();
})();
)JS";

}  // namespace

void attach(WebKitUserContentManager* manager) {
  WebKitUserScript* s =
      webkit_user_script_new_for_world(kScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, WORLD, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, s);
  webkit_user_script_unref(s);
}

}  // namespace frames
