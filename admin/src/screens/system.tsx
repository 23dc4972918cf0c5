import { useRef, useState } from 'preact/hooks';
import { confirm } from '../components/dialog';
import { SelectField } from '../components/form';
import { useAction, useAsync } from '../components/hooks';
import { ActionNotice, Card, Facts, Loader, Notice, Page, ProgressBar } from '../components/ui';
import { formatBytes } from '../lib/format';
import { describeDisk, describeMemory, meminfoBytes } from '../lib/host';
import { api } from '../services';
import { saveBlob } from '../lib/download';
import { ownerMessage, t } from '../lib/i18n';

const KNOWN_INFO = new Set(['version', 'uptime', 'uptimeSecs', 'memTotal', 'memFree', 'memUsed', 'diskInfo', 'cpuTemp']);
/** What the server's other facts are called on the screen; facts not named here are not shown. */
const OTHER_INFO: [string, string][] = [
  ['os', 'Operating system'],
  ['arch', 'Processor type'],
  ['toolchain', 'Built with'],
];

export function SystemScreen() {
  const [restarting, setRestarting] = useState<string | null>(null);
  return (
    <Page title="System">
      {restarting && (
        <Notice kind="warning">
          {ownerMessage(restarting)} {t('The machine is rebooting; this page works again once it is back.')}
        </Notice>
      )}
      <InfoCard />
      <LogsCard />
      <BackupCard onRestored={setRestarting} />
      <PowerCard onRebooting={setRestarting} />
    </Page>
  );
}

function InfoCard() {
  const state = useAsync(() => api.system.info());
  return (
    <Card title="Information">
      <Loader state={state}>
        {(i) => (
          <Facts
            items={[
              ['Version', i.version],
              ['Uptime', i.uptime],
              ['Memory', describeMemory(i.memTotal, i.memUsed)],
              ['Memory free', meminfoBytes(i.memFree) === null ? i.memFree || '—' : formatBytes(meminfoBytes(i.memFree) ?? 0)],
              ['Storage', describeDisk(i.diskInfo)],
              ['CPU temperature', i.cpuTemp === 'N/A' ? '' : i.cpuTemp],
              ...OTHER_INFO.filter(([k]) => !KNOWN_INFO.has(k) && (i as Record<string, unknown>)[k] !== undefined).map(
                ([k, label]): [string, string] => [label, String((i as Record<string, unknown>)[k])],
              ),
            ]}
          />
        )}
      </Loader>
      <button type="button" class="btn btn-small" onClick={state.reload}>
        {t('Refresh')}
      </button>
    </Card>
  );
}

type Lines = '50' | '100' | '200' | '500';

function LogsCard() {
  const [lines, setLines] = useState<Lines>('100');
  const state = useAsync(() => api.system.logs(Number(lines)), [lines]);
  return (
    <Card title="Logs">
      <div class="inline-form">
        <SelectField<Lines> label="Lines" value={lines} options={[['50', '50'], ['100', '100'], ['200', '200'], ['500', '500']]} onValue={setLines} />
        <button type="button" class="btn" onClick={state.reload} disabled={state.loading}>
          {state.loading ? t('Loading…') : t('Refresh')}
        </button>
      </div>
      <Loader state={state}>{(l) => <pre class="logs">{l.logs || t('The log is empty.')}</pre>}</Loader>
    </Card>
  );
}

function BackupCard({ onRestored }: { onRestored: (msg: string) => void }) {
  const backup = useAction();
  const restore = useAction();
  const [progress, setProgress] = useState<{ what: string; loaded: number; total: number } | null>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const [file, setFile] = useState<File | null>(null);

  const download = () =>
    backup.run(async () => {
      setProgress({ what: t('Downloading'), loaded: 0, total: 0 });
      try {
        const { blob, filename } = await api.system.backup((loaded, total) => setProgress({ what: t('Downloading'), loaded, total }));
        saveBlob(blob, filename ?? 'quenlark-backup.tar.gz');
        return blob.size;
      } finally {
        setProgress(null);
      }
    }, (size) => t('Backup downloaded ({size}).', { size: formatBytes(size) }));

  const upload = async () => {
    if (!file) return;
    const ok = await confirm({
      title: 'Restore backup',
      message: t("Restore {file}? The settings, the sales and sessions, and the portal's pictures are replaced by those in the backup (it may come from another machine), then it reboots.", { file: file.name }),
      confirmText: 'Restore and reboot',
      danger: true,
    });
    if (!ok) return;
    const r = await restore.run(async () => {
      setProgress({ what: t('Uploading'), loaded: 0, total: file.size });
      try {
        return await api.system.restore(file, (loaded, total) => setProgress({ what: t('Uploading'), loaded, total: total || file.size }));
      } finally {
        setProgress(null);
      }
    }, (r) => t('{n} files restored.', { n: r.filesRestored }));
    if (r) onRestored(r.message);
  };

  return (
    <Card title="Backup and restore">
      <p class="muted">{t('The backup holds the whole installation: settings, database and configuration.')}</p>
      <button type="button" class="btn" onClick={download} disabled={backup.busy || restore.busy}>
        {t('Download backup')}
      </button>
      <ActionNotice action={backup} />
      <div class="inline-form restore">
        <input ref={fileRef} type="file" accept=".tar.gz,.tgz,application/gzip" onChange={(e) => setFile(e.currentTarget.files?.[0] ?? null)} />
        <button type="button" class="btn btn-danger" onClick={upload} disabled={!file || backup.busy || restore.busy}>
          {t('Restore…')}
        </button>
      </div>
      {progress && (
        <ProgressBar
          percent={progress.total > 0 ? (progress.loaded / progress.total) * 100 : 0}
          label={progress.total ? t('{what} {done} of {all}', { what: progress.what, done: formatBytes(progress.loaded), all: formatBytes(progress.total) }) : `${progress.what} ${formatBytes(progress.loaded)}`}
        />
      )}
      <ActionNotice action={restore} />
    </Card>
  );
}

function PowerCard({ onRebooting }: { onRebooting: (msg: string) => void }) {
  const action = useAction();
  const reboot = async () => {
    if (!(await confirm({ title: 'Reboot', message: 'Reboot the machine now? Customers lose the connection until it is back; their time is kept.', confirmText: 'Reboot', danger: true }))) return;
    const r = await action.run(() => api.system.reboot());
    if (r) onRebooting(r.message ?? t('Rebooting…'));
  };
  const reset = async () => {
    const ok = await confirm({
      title: 'Factory reset',
      message: 'Erase the database — sessions, clients, sales, rates, vouchers, settings and the admin password — and reboot. The machine then starts the setup wizard again. This cannot be undone.',
      confirmText: 'Erase and reboot',
      danger: true,
      typed: 'RESET',
    });
    if (!ok) return;
    const r = await action.run(() => api.system.factoryReset());
    if (r) onRebooting(r.message ?? t('Factory reset done.'));
  };
  return (
    <Card title="Power">
      <div class="row-actions">
        <button type="button" class="btn btn-danger" onClick={reboot} disabled={action.busy}>
          {t('Reboot…')}
        </button>
        <button type="button" class="btn btn-danger" onClick={reset} disabled={action.busy}>
          {t('Factory reset…')}
        </button>
      </div>
      <ActionNotice action={action} />
    </Card>
  );
}
