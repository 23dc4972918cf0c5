import { useEffect, useRef, useState } from 'preact/hooks';
import { confirm } from '../components/dialog';
import { useAction, useAsync } from '../components/hooks';
import { ActionNotice, Card, Facts, Loader, Notice, Page, ProgressBar } from '../components/ui';
import { formatBytes } from '../lib/format';
import { friendlyUpdateError, keepPolling, nextPhase, type UpdatePhase } from '../lib/update';
import { api } from '../services';
import { machineWords, ownerMessage, t } from '../lib/i18n';

const POLL_MS = 1500;

export function UpdatesScreen() {
  const check = useAsync(() => api.update.check());
  const action = useAction();
  const [phase, setPhase] = useState<UpdatePhase>({ kind: 'idle' });
  const phaseRef = useRef(phase);
  phaseRef.current = phase;
  const [polling, setPolling] = useState(true); // one look at start: an install may already run

  useEffect(() => {
    if (!polling) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout>;
    const poll = async () => {
      const record = await api.update.progress().catch(() => null);
      if (!live) return;
      const next = nextPhase(phaseRef.current, record);
      setPhase(next);
      if (keepPolling(next)) timer = setTimeout(poll, POLL_MS);
      else {
        setPolling(false);
        if (next.kind === 'finished') check.reload();
      }
    };
    poll();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [polling]);

  const install = async (version: string, older = false) => {
    const asked = older
      ? confirm({
          title: 'Install an older version',
          message: t('Version {version} is not newer than the installed one. Install it anyway? Do this only to go back from a version that does not work; the service restarts at the end.', { version }),
          confirmText: t('Install {version}', { version }),
          danger: true,
        })
      : confirm({ title: 'Install update', message: t('Install version {version}? The service restarts at the end; customers stay connected.', { version }), confirmText: 'Install' });
    if (!(await asked)) return;
    const r = await action.run(() => api.update.install(version, older));
    if (r) {
      setPhase({ kind: 'running', percent: 0, message: t('Starting…') });
      setPolling(true);
    }
  };
  const rollback = async () => {
    if (!(await confirm({ title: 'Roll back', message: 'Put the previous version back and restart the service?', confirmText: 'Roll back', danger: true }))) return;
    await action.run(() => api.update.rollback(), (r) => (r.message ? ownerMessage(r.message) : t('Rolled back.')));
  };

  const busy = keepPolling(phase);
  return (
    <Page title="Updates">
      <Card title="Software">
        <Loader state={check}>
          {(info) => (
            <>
              <Facts
                items={[
                  ['Installed version', info.currentVersion],
                  ['Latest version', info.latestVersion ?? ''],
                  ['Download size', info.bundleSize ? formatBytes(info.bundleSize) : ''],
                ]}
              />
              {info.updateServer === false ? (
                <Notice kind="info">{t('There is no update server set, so this machine looks for no updates. A new version comes as a new package.')}</Notice>
              ) : (
                info.error && <UpdateError raw={info.error} />
              )}
              {info.available ? (
                <>
                  <Notice kind="info">{t('Version {version} is available.', { version: info.latestVersion ?? '' })}</Notice>
                  {info.changelog && <pre class="changelog">{info.changelog}</pre>}
                  <button type="button" class="btn btn-primary" disabled={busy || action.busy} onClick={() => install(info.latestVersion!)}>
                    {t('Install {version}', { version: info.latestVersion ?? '' })}
                  </button>
                </>
              ) : info.error ? null : info.latestVersion && info.latestVersion !== info.currentVersion ? (
                <>
                  <p class="muted">{t('This machine is up to date. The update server offers version {version}, which is not newer.', { version: info.latestVersion })}</p>
                  <button type="button" class="btn btn-danger" disabled={busy || action.busy} onClick={() => install(info.latestVersion!, true)}>
                    {t('Install {version} instead…', { version: info.latestVersion })}
                  </button>
                </>
              ) : (
                info.updateServer !== false && <p class="muted">{t('This machine is up to date.')}</p>
              )}
            </>
          )}
        </Loader>
        <div class="row-actions">
          <button type="button" class="btn" onClick={check.reload} disabled={check.loading || busy}>
            {check.loading ? t('Checking…') : t('Check again')}
          </button>
          <button type="button" class="btn btn-danger" onClick={rollback} disabled={busy || action.busy}>
            {t('Roll back…')}
          </button>
        </div>
        <ActionNotice action={action} />
      </Card>
      <PhaseCard phase={phase} />
    </Page>
  );
}

function PhaseCard({ phase }: { phase: UpdatePhase }) {
  switch (phase.kind) {
    case 'idle':
      return null;
    case 'running':
    case 'restarting':
      return (
        <Card title="Installing">
          <ProgressBar percent={phase.percent} label={`${Math.round(phase.percent)}% · ${machineWords(phase.message)}`} />
        </Card>
      );
    case 'finished':
      return <Notice kind="success">{machineWords(phase.message)}</Notice>;
    case 'failed':
      return <UpdateError raw={phase.message} />;
  }
}

function UpdateError({ raw }: { raw: string }) {
  const { text, detail } = friendlyUpdateError(raw);
  return (
    <Notice kind="error">
      {t(text)}
      <small class="detail">{detail}</small>
    </Notice>
  );
}
