// Makes everything on the page but one element (an open modal dialog) inert: out of the tab order,
// deaf to clicks and gone from the accessibility tree, so neither a screen reader nor a search by
// role finds the page behind a dialog. The element's ancestors cannot be inert themselves (inert is
// inherited), so at every level up to <body> the siblings of the path are made inert instead.
//
// Dialogs open over dialogs: each element made inert counts the dialogs that asked for it, and only
// an element that was not inert before any of them is released when the last one closes.
const holds = new Map<Element, number>();

export function inertOthers(node: Element): () => void {
  const mine: Element[] = [];
  // A dialog drawn inside a part of the page a dialog below made inert would inherit it: that part
  // is let go while this one is open, its other children being made inert below.
  const lifted: Element[] = [];
  for (let at: Element | null = node; at && at !== document.body && at.parentElement; at = at.parentElement) {
    if (holds.has(at) && at.hasAttribute('inert')) {
      at.removeAttribute('inert');
      lifted.push(at);
    }
    for (const sibling of at.parentElement.children) {
      if (sibling === at || sibling.tagName === 'SCRIPT' || sibling.tagName === 'STYLE') continue;
      const count = holds.get(sibling);
      if (count !== undefined) holds.set(sibling, count + 1);
      else if (sibling.hasAttribute('inert'))
        continue; // inert of its own accord: not ours to release
      else {
        holds.set(sibling, 1);
        sibling.setAttribute('inert', '');
      }
      mine.push(sibling);
    }
  }
  return () => {
    for (const el of mine) {
      const count = holds.get(el) ?? 0;
      if (count > 1) holds.set(el, count - 1);
      else {
        holds.delete(el);
        el.removeAttribute('inert');
      }
    }
    for (const el of lifted) if (holds.has(el)) el.setAttribute('inert', '');
  };
}
