import { createContext } from 'preact';
import { useContext, useEffect, useState } from 'preact/hooks';
import type { App } from '../state/app';

export const AppContext = createContext<App | null>(null);

export function useApp(): App {
  const app = useContext(AppContext);
  if (!app) throw new Error('AppContext fehlt');
  return app;
}

/** A key that belongs to an IME composition (the Enter that commits it, the arrows that pick a
 *  candidate). Safari sends the committing Enter with keyCode 229 and isComposing false. */
export function isImeKey(e: KeyboardEvent): boolean {
  return e.isComposing || e.keyCode === 229;
}

/** Tab index for the controls inside a message: -1 in a list that is one Tab stop (arrow keys move
 *  between its messages), except in the message that holds that stop. */
export const ControlTabIndex = createContext<0 | -1>(0);

export function useControlTabIndex(): 0 | -1 {
  return useContext(ControlTabIndex);
}

/** A media query as a value that follows the window size. */
export function useMedia(query: string): boolean {
  const get = () => typeof matchMedia === 'function' && matchMedia(query).matches;
  const [on, setOn] = useState(get);
  useEffect(() => {
    if (typeof matchMedia !== 'function') return;
    const mq = matchMedia(query);
    const update = () => setOn(mq.matches);
    mq.addEventListener('change', update);
    update();
    return () => mq.removeEventListener('change', update);
  }, [query]);
  return on;
}
