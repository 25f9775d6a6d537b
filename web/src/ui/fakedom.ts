// A DOM just big enough for preact and the components under test: elements, text, attributes,
// a few selectors, focus and bubbling events. Effects run on the next turn instead of after a
// painted frame, so that `settle` sees them.
import { options } from 'preact';

export type Listener = (e: FakeEvent) => void;

export interface FakeEvent {
  type: string;
  target: FakeNode;
  currentTarget: FakeNode | null;
  defaultPrevented: boolean;
  preventDefault(): void;
  stopPropagation(): void;
  [k: string]: unknown;
}

export class FakeNode {
  nodeType = 1;
  parentNode: FakeElement | null = null;
  childNodes: FakeNode[] = [];
  ownerDocument: FakeDocument | null = null;
  listeners = new Map<string, Listener[]>();
  get firstChild() {
    return this.childNodes[0] ?? null;
  }
  get nextSibling(): FakeNode | null {
    const p = this.parentNode;
    return p ? (p.childNodes[p.childNodes.indexOf(this) + 1] ?? null) : null;
  }
  get isConnected(): boolean {
    let n: FakeNode = this;
    while (n.parentNode) n = n.parentNode;
    return n === doc.documentElement;
  }
  get textContent(): string {
    return this.childNodes.map((c) => c.textContent).join('');
  }
  set textContent(t: string) {
    this.childNodes = [];
    if (t) this.appendChild(doc.createTextNode(t));
  }
  appendChild(c: FakeNode) {
    return this.insertBefore(c, null);
  }
  insertBefore(c: FakeNode, ref: FakeNode | null) {
    c.parentNode?.removeChild(c);
    const i = ref ? this.childNodes.indexOf(ref) : -1;
    if (i < 0) this.childNodes.push(c);
    else this.childNodes.splice(i, 0, c);
    c.parentNode = this as unknown as FakeElement;
    return c;
  }
  removeChild(c: FakeNode) {
    this.childNodes = this.childNodes.filter((x) => x !== c);
    c.parentNode = null;
    return c;
  }
  remove() {
    this.parentNode?.removeChild(this);
  }
  contains(n: FakeNode | null): boolean {
    for (let x = n; x; x = x.parentNode) if (x === this) return true;
    return false;
  }
  addEventListener(type: string, f: Listener) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), f]);
  }
  removeEventListener(type: string, f: Listener) {
    this.listeners.set(
      type,
      (this.listeners.get(type) ?? []).filter((x) => x !== f),
    );
  }
}

export class FakeText extends FakeNode {
  constructor(public data: string) {
    super();
    this.nodeType = 3;
  }
  get textContent() {
    return this.data;
  }
  set textContent(t: string) {
    this.data = t;
  }
}

export class FakeElement extends FakeNode {
  attrs = new Map<string, string>();
  style = { cssText: '', setProperty() {} } as Record<string, unknown>;
  namespaceURI = 'http://www.w3.org/1999/xhtml';
  constructor(public localName: string) {
    super();
    // The properties preact sets directly, as a browser has them.
    if (localName === 'textarea' || localName === 'input' || localName === 'select') {
      Object.assign(this, { value: '', selectionStart: 0, selectionEnd: 0, checked: false });
    }
    if (localName === 'dialog') Object.assign(this, { open: false });
  }
  get tagName() {
    return this.localName.toUpperCase();
  }
  get attributes() {
    return [...this.attrs].map(([name, value]) => ({ name, value }));
  }
  getAttributeNames() {
    return [...this.attrs.keys()];
  }
  setAttribute(k: string, v: unknown) {
    this.attrs.set(k.toLowerCase(), String(v));
  }
  getAttribute(k: string) {
    return this.attrs.get(k.toLowerCase()) ?? null;
  }
  removeAttribute(k: string) {
    this.attrs.delete(k.toLowerCase());
  }
  hasAttribute(k: string) {
    return this.attrs.has(k.toLowerCase());
  }
  focus() {
    doc.activeElement = this;
  }
  blur() {
    if (doc.activeElement === this) doc.activeElement = doc.body;
  }
  showModal() {
    (this as unknown as { open: boolean }).open = true;
  }
  close() {
    (this as unknown as { open: boolean }).open = false;
  }
  scrollIntoView() {}
  getBoundingClientRect() {
    return { left: 0, right: 0, top: 0, bottom: 0 };
  }
  matches(sel: string): boolean {
    return sel.split(',').some((s) => matchChain(this, s.trim().split(/\s+/)));
  }
  closest(sel: string): FakeElement | null {
    for (let x: FakeElement | null = this; x; x = x.parentNode) if (x.matches(sel)) return x;
    return null;
  }
  querySelectorAll(sel: string): FakeElement[] {
    return all(this, (e) => e !== this && e.matches(sel));
  }
  querySelector(sel: string): FakeElement | null {
    return this.querySelectorAll(sel)[0] ?? null;
  }
}

/** One compound selector: tag, .class, [attr] and [attr="v"]. */
function matchOne(e: FakeElement, s: string): boolean {
  const m = /^([a-z0-9]*)((?:\.[\w-]+)*)((?:\[[^\]]+\])*)$/i.exec(s);
  if (!m) return false;
  if (m[1] && e.localName !== m[1].toLowerCase()) return false;
  const classes = (e.getAttribute('class') ?? '').split(/\s+/);
  for (const c of m[2].split('.').filter(Boolean)) if (!classes.includes(c)) return false;
  for (const a of m[3].match(/\[[^\]]+\]/g) ?? []) {
    const [, k, v] = /^\[([\w-]+)(?:="?([^"]*)"?)?\]$/.exec(a) ?? [];
    if (!k || !e.hasAttribute(k) || (v !== undefined && e.getAttribute(k) !== v)) return false;
  }
  return true;
}

function matchChain(e: FakeElement, parts: string[]): boolean {
  if (!matchOne(e, parts[parts.length - 1])) return false;
  let rest = parts.slice(0, -1);
  for (let x = e.parentNode; x && rest.length; x = x.parentNode) {
    if (matchOne(x, rest[rest.length - 1])) rest = rest.slice(0, -1);
  }
  return rest.length === 0;
}

export function all(root: FakeNode, pred: (e: FakeElement) => boolean): FakeElement[] {
  const out: FakeElement[] = [];
  const walk = (n: FakeNode) => {
    if (n instanceof FakeElement && pred(n)) out.push(n);
    n.childNodes.forEach(walk);
  };
  walk(root);
  return out;
}

export class FakeDocument extends FakeNode {
  documentElement = new FakeElement('html');
  body = new FakeElement('body');
  activeElement: FakeElement | null = null;
  visibilityState = 'visible';
  constructor() {
    super();
    this.nodeType = 9;
    this.documentElement.appendChild(this.body);
    this.activeElement = this.body;
  }
  createElement(tag: string) {
    const e = new FakeElement(tag);
    e.ownerDocument = this;
    return e;
  }
  createElementNS(_ns: string | null, tag: string) {
    return this.createElement(tag);
  }
  createTextNode(t: string) {
    const n = new FakeText(t);
    n.ownerDocument = this;
    return n;
  }
  querySelector(sel: string) {
    return this.documentElement.querySelector(sel);
  }
}

let doc: FakeDocument;

/** Makes a new empty document the global one, with an empty root element in its body for the
 *  components; the nodes made from then on belong to it. */
export function installDocument(): { doc: FakeDocument; root: FakeElement } {
  doc = new FakeDocument();
  const g = globalThis as Record<string, unknown>;
  g.document = doc;
  g.HTMLElement = FakeElement;
  const root = doc.createElement('div');
  doc.body.appendChild(root);
  return { doc, root };
}

/** Takes the global document away again. */
export function removeDocument(): void {
  const g = globalThis as Record<string, unknown>;
  delete g.document;
  delete g.HTMLElement;
}

/** Dispatches a bubbling event from `target` with the given fields. */
export function fire(target: FakeElement, type: string, fields: Record<string, unknown> = {}): FakeEvent {
  let stopped = false;
  const ev: FakeEvent = {
    type,
    target,
    currentTarget: null,
    defaultPrevented: false,
    preventDefault() {
      ev.defaultPrevented = true;
    },
    stopPropagation() {
      stopped = true;
    },
    ...fields,
  };
  for (let n: FakeNode | null = target; n && !stopped; n = n.parentNode) {
    ev.currentTarget = n;
    for (const f of n.listeners.get(type) ?? []) f.call(n, ev);
  }
  return ev;
}

// Effects run on the next turn instead of after a painted frame, so that `settle` sees them.
(options as { requestAnimationFrame?: (cb: () => void) => void }).requestAnimationFrame = (cb) => setTimeout(cb, 0);

export const settle = async () => {
  for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0));
};
