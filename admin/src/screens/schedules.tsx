import { useState } from 'preact/hooks';
import type { Schedule, ScheduleAction } from '../api/types';
import { Form, SelectField, TextField } from '../components/form';
import { useAsync, useListAction } from '../components/hooks';
import { DataTable, type Column } from '../components/table';
import { ActionNotice, Badge, Card, Loader, Notice, Page, RowButton } from '../components/ui';
import { explainCron } from '../lib/cron';
import { formatDateTime } from '../lib/format';
import { t } from '../lib/i18n';
import { api } from '../services';

/** Ready-made schedules an owner picks without writing cron; the last choice opens the cron field. */
const PRESETS: { label: string; action: ScheduleAction; cron: string }[] = [
  { label: 'Every day at 03:00: reboot', action: 'reboot', cron: '0 3 * * *' },
  { label: 'Every Sunday: backup', action: 'backup', cron: '0 2 * * 0' },
  { label: 'Every day at 02:00: backup', action: 'backup', cron: '0 2 * * *' },
  { label: 'Every Monday at 04:00: reboot', action: 'reboot', cron: '0 4 * * 1' },
];
const CUSTOM = 'custom';
const ACTION_WORDS: Record<string, string> = { reboot: 'Reboot', backup: 'Backup' };

const columns: Column<Schedule>[] = [
  { title: 'Action', render: (s) => t(ACTION_WORDS[s.action] ?? s.action) },
  {
    title: 'When',
    render: (s) => {
      const e = explainCron(s.cronExpr);
      return (
        <>
          <div class={e.runs ? '' : 'field-error'}>{e.text}</div>
          <code class="muted">{s.cronExpr}</code>
        </>
      );
    },
  },
  { title: 'Active', render: (s) => <Badge kind={s.isActive ? 'ok' : 'muted'}>{s.isActive ? t('yes') : t('no')}</Badge> },
  { title: 'Last run', render: (s) => formatDateTime(s.lastRunAt) },
];

export function SchedulesScreen() {
  const state = useAsync(() => api.schedules.list());
  const action = useListAction(state.reload);
  const [choice, setChoice] = useState('0');
  const [kind, setKind] = useState<ScheduleAction>('reboot');
  const [cron, setCron] = useState('0 3 * * *');
  const explained = explainCron(cron);
  const pick = (value: string) => {
    setChoice(value);
    const preset = PRESETS[Number(value)];
    if (value !== CUSTOM && preset) {
      setKind(preset.action);
      setCron(preset.cron);
    }
  };

  const add = () =>
    action.perform(
      explained.runs ? null : { title: 'Schedule never runs', message: `${explained.text} ${t('Save it anyway?')}`, confirmText: 'Save anyway' },
      () => api.schedules.create(kind, cron.trim()),
      t('Schedule saved. It runs from the next minute on.'),
    );
  const remove = (s: Schedule) =>
    action.perform(
      { title: 'Delete schedule', message: t('Delete the schedule "{cron}" ({action})?', { cron: s.cronExpr, action: t(ACTION_WORDS[s.action] ?? s.action) }), confirmText: 'Delete', danger: true },
      () => api.schedules.remove(s.id),
      t('Schedule deleted. It no longer runs, from the next minute on.'),
    );

  return (
    <Page title="Schedules">
      <Notice kind="info">{t('Changes apply at the next minute: no restart is needed.')}</Notice>
      <Card title="New schedule">
        <Form onSubmit={add} busy={action.busy} submitText="Add schedule">
          <SelectField
            label="What and when"
            value={choice}
            options={[...PRESETS.map((p, i): [string, string] => [String(i), p.label]), [CUSTOM, 'Something else…']]}
            onValue={pick}
          />
          <details class="advanced" open={choice === CUSTOM}>
            <summary>{t('Advanced: your own time (cron)')}</summary>
            <SelectField<ScheduleAction>
              label="Action"
              value={kind}
              options={[
                ['reboot', 'Reboot the machine'],
                ['backup', 'Backup'],
              ]}
              onValue={(v) => {
                setChoice(CUSTOM);
                setKind(v);
              }}
            />
            <TextField
              label="When (minute hour day month weekday)"
              value={cron}
              onValue={(v) => {
                setChoice(CUSTOM);
                setCron(v);
              }}
              autocapitalize="none"
              spellcheck={false}
              hint={<span class={explained.runs ? '' : 'field-error'}>{explained.text}</span>}
            />
            <p class="field-hint">{t('Each field is * (any) or one number; weekday 0 is Sunday. Every field must match at once.')}</p>
          </details>
        </Form>
        <ActionNotice action={action} />
      </Card>
      <Card title="Schedules">
        <Loader state={state}>
          {(rows) => (
            <DataTable
              columns={columns}
              rows={rows}
              rowKey={(s) => s.id}
              empty="No schedules."
              actions={(s) => <RowButton label="Delete" danger disabled={action.busy} onClick={() => remove(s)} />}
            />
          )}
        </Loader>
      </Card>
    </Page>
  );
}
