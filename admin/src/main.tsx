import { render } from 'preact';
import { App } from './app';
import { currentLang, loadLanguage } from './lib/i18n';
import './styles.css';

// Screen readers and the browser's own words follow the owner's language.
document.documentElement.lang = currentLang();

const root = document.getElementById('app')!;
// The page's own "Loading" text stays until the app is ready to draw, in
// the owner's language.
void loadLanguage().then(() => {
  root.textContent = '';
  render(<App />, root);
});
