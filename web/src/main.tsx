import { render } from 'preact';
import './style.css';
import { App } from './state/app';
import { BrowserTransport } from './transport/browser';
import { Root } from './ui/App';

const app = new App(new BrowserTransport());
render(<Root app={app} />, document.getElementById('app')!);
