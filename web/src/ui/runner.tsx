// A runner for administration actions: one busy flag and the last error, shown as an alert.
import { useSignal } from '@preact/signals';
import { errorText } from '../state/app';
import { useApp } from './context';

/** Runs an admin action, showing its error in the given signal. */
export function useRunner() {
  const app = useApp();
  const error = useSignal<string | null>(null);
  const busy = useSignal(false);
  const run = async (f: () => Promise<unknown>): Promise<boolean> => {
    error.value = null;
    busy.value = true;
    try {
      await f();
      return true;
    } catch (e) {
      error.value = errorText(e);
      return false;
    } finally {
      busy.value = false;
    }
  };
  const status = error.value && (
    <p class="error" role="alert">
      {error.value}
    </p>
  );
  return { app, run, busy, status };
}

