import { useState } from 'preact/hooks';
import type { Schedule, ScheduleAction } from '../api/types';
import { Form, SelectField, TextField } from '../components/form';
import { useAsync, useListAction } from '../components/hooks';
import { DataTable, type Column } from '../components/table';
import { ActionNotice, Badge, Card, Loader, Notice, Page, RowButton } from '../components/ui';
import { explainCron } from '../lib/cron';
import { formatDateTime } from '../lib/format';
import { api } from '../services';

const PRESETS: [string, string][] = [
  ['0 3 * * *', 'Every day at 03:00'],
  ['30 2 * * 0', 'Sundays at 02:30'],
  ['0 4 1 * *', '1st of the month at 04:00'],
];

const columns: Column<Schedule>[] = [
  { title: 'Action', render: (s) => s.action },
  {
    title: 'When',
    render: (s) => {
      const e = explainCron(s.cronExpr);
      return (
        <>
          <code>{s.cronExpr}</code>
          <div class={e.runs ? 'muted' : 'field-error'}>{e.text}</div>
        </>
      );
    },
  },
  { title: 'Active', render: (s) => <Badge kind={s.isActive ? 'ok' : 'muted'}>{s.isActive ? 'yes' : 'no'}</Badge> },
  { title: 'Last run', render: (s) => formatDateTime(s.lastRunAt) },
];

export function SchedulesScreen() {
  const state = useAsync(() => api.schedules.list());
  const action = useListAction(state.reload);
  const [kind, setKind] = useState<ScheduleAction>('reboot');
  const [cron, setCron] = useState('0 3 * * *');
  const explained = explainCron(cron);

  const add = () =>
    action.perform(
      explained.runs ? null : { title: 'Schedule never runs', message: `${explained.text} Save it anyway?`, confirmText: 'Save anyway' },
      () => api.schedules.create(kind, cron.trim()),
      'Schedule saved. It takes effect when the service next starts.',
    );
  const remove = (s: Schedule) =>
    action.perform(
      { title: 'Delete schedule', message: `Delete the ${s.action} schedule "${s.cronExpr}"?`, confirmText: 'Delete', danger: true },
      () => api.schedules.remove(s.id),
      'Schedule deleted. The change takes effect when the service next starts.',
    );

  return (
    <Page title="Schedules">
      <Notice kind="info">The machine reads its schedules when the service starts: additions and deletions take effect after the next restart or reboot.</Notice>
      <Card title="New schedule">
        <Form onSubmit={add} busy={action.busy} submitText="Add schedule">
          <SelectField<ScheduleAction>
            label="Action"
            value={kind}
            options={[
              ['reboot', 'Reboot the machine'],
              ['backup', 'Backup'],
            ]}
            onValue={setKind}
          />
          <TextField
            label="When (minute hour day month weekday)"
            value={cron}
            onValue={setCron}
            autocapitalize="none"
            spellcheck={false}
            hint={<span class={explained.runs ? '' : 'field-error'}>{explained.text}</span>}
          />
          <div class="row-actions">
            {PRESETS.map(([expr, label]) => (
              <button key={expr} type="button" class="btn btn-small" onClick={() => setCron(expr)}>
                {label}
              </button>
            ))}
          </div>
          <p class="field-hint">Each field is * (any) or one number; weekday 0 is Sunday. Every field must match at once.</p>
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
