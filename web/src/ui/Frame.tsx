// The one frame for whatever opens beside or over the channel: a titled box with a close button,
// shown either in the page (a side panel) or as a modal dialog (dialogs, and the drawers that
// hold the panels on narrow windows). When it closes, focus goes back to the control that
// opened it.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

export function Frame({
  title,
  onClose,
  modal,
  light,
  class: extra,
  children,
}: {
  title: string;
  onClose: () => void;
  /** A modal dialog (Escape and the close button end it) instead of a panel in the page. */
  modal?: boolean;
  /** A click beside the modal closes it too (nothing typed can be lost there). */
  light?: boolean;
  class?: string;
  children: ComponentChildren;
}) {
  const ref = useRef<HTMLDialogElement & HTMLElement>(null);
  // Taken at the first render, before anything inside the frame can take the focus.
  const opener = useRef(typeof document !== 'undefined' ? document.activeElement : null);
  useEffect(() => {
    const d = ref.current;
    if (modal && d && !d.open) {
      d.showModal?.();
      // Start in the content rather than on the close button.
      const first = d.querySelector<HTMLElement>('.frame-body input, .frame-body select, .frame-body textarea, .frame-body button, .frame-body [tabindex="0"]');
      first?.focus();
    }
    return () => {
      if (modal) d?.close?.();
      const back = opener.current;
      const restore = () => {
        const lost = !document.activeElement || document.activeElement === document.body || d?.contains(document.activeElement);
        if (lost && back instanceof HTMLElement && back.isConnected) back.focus();
      };
      restore();
      // Once more after the frame has left the page: removing it may drop the focus again.
      setTimeout(restore, 0);
    };
  }, [modal]);
  const head = (
    <header class="frame-head">
      <h2>{title}</h2>
      <button type="button" class="icon-button" aria-label={`${title} schließen`} onClick={onClose}>
        ✕
      </button>
    </header>
  );
  if (!modal) {
    return (
      <aside ref={ref} class={`frame side-panel ${extra ?? ''}`} aria-label={title}>
        {head}
        <div class="frame-body panel-body">{children}</div>
      </aside>
    );
  }
  return (
    <dialog
      ref={ref}
      class={`frame modal ${extra ?? ''}`}
      aria-label={title}
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
      onClick={(e) => {
        const d = ref.current;
        if (!light || !d || e.target !== d) return;
        const r = d.getBoundingClientRect();
        if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) onClose();
      }}
    >
      {head}
      <div class="frame-body">{children}</div>
    </dialog>
  );
}
