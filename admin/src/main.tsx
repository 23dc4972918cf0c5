import { render } from 'preact';
import { App } from './app';
import { currentLang } from './lib/i18n';
import './styles.css';

// Screen readers and the browser's own words follow the owner's language.
document.documentElement.lang = currentLang();

const root = document.getElementById('app')!;
// The page's own "Loading" text stays until the app is ready to draw.
root.textContent = '';
render(<App />, root);
