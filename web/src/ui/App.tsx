import type { App as AppState } from '../state/app';
import { AppContext } from './context';
import { Main } from './Main';
import { SignIn } from './SignIn';

export function Root({ app }: { app: AppState }) {
  return <AppContext.Provider value={app}>{app.session.value ? <Main /> : <SignIn />}</AppContext.Provider>;
}
