import { render } from 'preact';
import { App } from './app';
import './styles.css';

const root = document.getElementById('app')!;
// The page's own "Loading" text stays until the app is ready to draw.
root.textContent = '';
render(<App />, root);
