import type { App as AppState } from '../state/app';
import type { ShellState } from '../state/shell';
import { AppContext } from './context';
import { Main } from './Main';
import { ShellContext } from './shellcontext';
import { ShellFrame } from './ShellFrame';
import { SignIn } from './SignIn';

export function Root({ app, shell = null }: { app: AppState; shell?: ShellState | null }) {
  const page = app.session.value ? <Main /> : <SignIn />;
  return (
    <AppContext.Provider value={app}>
      {shell ? (
        <ShellContext.Provider value={shell}>
          <ShellFrame shell={shell}>{page}</ShellFrame>
        </ShellContext.Provider>
      ) : (
        page
      )}
    </AppContext.Provider>
  );
}
