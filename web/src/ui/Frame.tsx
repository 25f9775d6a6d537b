// The one frame for whatever opens beside or over the channel: a titled box with a close button,
// shown either in the page (a side panel) or as a modal dialog.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

export function Frame({
  title,
  onClose,
  modal,
  class: extra,
  children,
}: {
  title: string;
  onClose: () => void;
  /** A modal dialog (Escape and the close button end it) instead of a panel in the page. */
  modal?: boolean;
  class?: string;
  children: ComponentChildren;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (modal && d && !d.open) d.showModal?.();
    return () => d?.close?.();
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
      <aside class={`frame side-panel ${extra ?? ''}`} aria-label={title}>
        {head}
        <div class="panel-body">{children}</div>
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
    >
      {head}
      {children}
    </dialog>
  );
}
