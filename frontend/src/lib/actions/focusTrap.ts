// A modal dialog's hold on the keyboard: Tab and Shift+Tab stay inside it, the page behind it is
// inert, focus starts on its first useful control and goes back to what had it when it closes.
import { inertOthers } from './inert';

const focusable =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
const fields = 'input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled])';

function shown(el: HTMLElement): boolean {
  return el.offsetParent !== null || el.getClientRects().length > 0;
}

// The field marked data-autofocus, else the first field to fill in, else the first control of the
// dialog's body; null while the body has none (it may still be loading).
export function firstUseful(node: HTMLElement): HTMLElement | null {
  const body = node.querySelector('[data-dialog-body]') ?? node;
  return pick(node, '[data-autofocus]:not([disabled])') ?? pick(body, fields) ?? pick(body, focusable);
}

function pick(root: Element | null, selector: string): HTMLElement | null {
  return root ? ([...root.querySelectorAll<HTMLElement>(selector)].find(shown) ?? null) : null;
}

// The control that last had focus: a button that disables itself when pressed (an export waiting
// for the program's save dialog) has lost it by the time the dialog opens, and gets it back after.
let recent: HTMLElement | null = null;
if (typeof document !== 'undefined') {
  document.addEventListener('focusin', (e) => (recent = e.target instanceof HTMLElement ? e.target : null), true);
}

export function focusTrap(node: HTMLElement) {
  const active = document.activeElement as HTMLElement | null;
  const before = active && active !== document.body ? active : recent;
  const release = inertOthers(node);
  function onKey(e: KeyboardEvent) {
    if (e.key !== 'Tab') return;
    const items = [...node.querySelectorAll<HTMLElement>(focusable)].filter(shown);
    if (items.length === 0) {
      e.preventDefault();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    if (e.shiftKey && (document.activeElement === first || document.activeElement === node)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  }
  node.addEventListener('keydown', onKey);
  // A dialog whose content is still loading has no field yet: focus waits on its footer's first
  // button (Cancel comes before the primary one there, so a dialog that deletes never starts on its
  // red button), else on the dialog itself so Escape and Tab reach it, and moves to the first field
  // when one appears, unless the person has moved it in the meantime.
  let watching: MutationObserver | null = null;
  let placed: Element | null = null;
  const stop = () => {
    watching?.disconnect();
    watching = null;
  };
  const settle = () => {
    if (placed && document.activeElement !== placed) return stop();
    const target = firstUseful(node);
    if (target) {
      target.focus();
      return stop();
    }
    if (!placed) {
      placed = pick(node.querySelector('[data-dialog-foot]'), focusable) ?? node;
      (placed as HTMLElement).focus();
    }
  };
  queueMicrotask(() => {
    settle();
    if (placed && document.activeElement === placed) {
      watching = new MutationObserver(settle);
      watching.observe(node, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled'] });
    }
  });
  return {
    destroy() {
      stop();
      node.removeEventListener('keydown', onKey);
      release();
      giveBack(before);
    },
  };
}

// Focus back to what had it before the dialog. A button that stays disabled while the dialog's
// work finishes (an export waiting for the program) gets it once it is enabled again, unless the
// person has put focus somewhere else by then.
function giveBack(before: HTMLElement | null) {
  if (!before || !document.contains(before)) return;
  if (!(before as HTMLButtonElement).disabled) {
    before.focus();
    return;
  }
  const wait = new MutationObserver(() => {
    if ((before as HTMLButtonElement).disabled) return;
    wait.disconnect();
    const now = document.activeElement;
    if (!now || now === document.body) before.focus();
  });
  wait.observe(before, { attributes: true, attributeFilter: ['disabled'] });
  setTimeout(() => wait.disconnect(), 30_000);
}
