import { render } from 'preact';
import './style.css';
import { App } from './state/app';
import { ShellState } from './state/shell';
import { BrowserTransport } from './transport/browser';
import { ShellTransport } from './transport/shell';
import { shellBridge } from './transport/shellbridge';
import { Root } from './ui/App';

// Inside the desktop program the shell's command object is there: everything goes through it.
async function start(): Promise<void> {
  const bridge = shellBridge();
  const root = document.getElementById('app')!;
  if (!bridge) {
    render(<Root app={new App(new BrowserTransport())} />, root);
    return;
  }
  const transport = await ShellTransport.create(bridge);
  const app = new App(transport);
  render(<Root app={app} shell={new ShellState(app, transport)} />, root);
}

void start();
