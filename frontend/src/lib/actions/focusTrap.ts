// Keeps Tab and Shift+Tab inside an element (a modal dialog), and gives focus back to what had it
// when the element goes away.

const focusable =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusTrap(node: HTMLElement) {
  const before = document.activeElement as HTMLElement | null;
  function onKey(e: KeyboardEvent) {
    if (e.key !== 'Tab') return;
    const items = [...node.querySelectorAll<HTMLElement>(focusable)].filter((el) => el.offsetParent !== null);
    if (items.length === 0) {
      e.preventDefault();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  }
  node.addEventListener('keydown', onKey);
  // Focus the field marked autofocus, else the dialog itself, so Escape and Tab reach it.
  queueMicrotask(() => {
    const wanted = node.querySelector<HTMLElement>('[data-autofocus]');
    (wanted ?? node).focus();
  });
  return {
    destroy() {
      node.removeEventListener('keydown', onKey);
      if (before && document.contains(before)) before.focus();
    },
  };
}
