// A screen whose code is fetched the first time it is shown, so the first
// load carries only the screens an owner opens first.
import type { FunctionComponent } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { t } from '../lib/i18n';
import { Notice } from './ui';

type Props = { params: URLSearchParams };
type Component = FunctionComponent<Props>;

export function lazyScreen(load: () => Promise<Component>): Component {
  let loaded: Component | null = null;
  return function LazyScreen(props: Props) {
    const [screen, setScreen] = useState<Component | null>(() => loaded);
    const [failed, setFailed] = useState(false);
    useEffect(() => {
      if (loaded) return;
      let live = true;
      load().then(
        (c) => {
          loaded = c;
          if (live) setScreen(() => c);
        },
        () => live && setFailed(true),
      );
      return () => {
        live = false;
      };
    }, []);
    if (failed) return <Notice kind="error">{t('This page did not load. Check the connection and reload.')}</Notice>;
    const Screen = screen;
    return Screen ? <Screen {...props} /> : <p class="muted">{t('Loading…')}</p>;
  };
}
