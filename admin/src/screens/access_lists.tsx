import { useState } from 'preact/hooks';
import type { AccessEntry } from '../api/types';
import type { AccessListKind } from '../api/endpoints';
import { Form, TextField } from '../components/form';
import { useAsync, useListAction } from '../components/hooks';
import { RemovableTable, type Column } from '../components/table';
import { ActionNotice, Card, Page } from '../components/ui';
import { hostOf, isDomainName } from '../lib/domain';
import { api } from '../services';
import { t } from '../lib/i18n';

const columns: Column<AccessEntry>[] = [
  { title: 'Domain', render: (e) => e.domain },
  { title: 'Address', render: (e) => e.ip || <span class="muted">{t('not resolved')}</span> },
];

const LISTS: { kind: AccessListKind; title: string; removeTitle: string; help: string; empty: string }[] = [
  { kind: 'walled-garden', title: 'Walled garden', removeTitle: 'Remove from walled garden', help: 'Sites customers can open without paying.', empty: 'No free sites.' },
  { kind: 'site-blocks', title: 'Blocked sites', removeTitle: 'Remove from blocked sites', help: 'Sites nobody can open.', empty: 'No blocked sites.' },
];

export function AccessListsScreen() {
  return (
    <Page title="Sites">
      {LISTS.map((l) => (
        <AccessList key={l.kind} {...l} />
      ))}
    </Page>
  );
}

function AccessList({ kind, title, removeTitle, help, empty }: (typeof LISTS)[number]) {
  const endpoints = api.accessList(kind);
  const state = useAsync(() => endpoints.list(), [kind]);
  const action = useListAction(state.reload);
  const [domain, setDomain] = useState('');

  const host = hostOf(domain);
  const invalid = domain.trim() !== '' && !isDomainName(host);

  const add = async () => {
    if (invalid || host === '') return;
    const added = await action.perform(null, () => endpoints.add(host), (e) =>
      e.ip ? t('{domain} added ({ip}).', { domain: e.domain, ip: e.ip }) : t('{domain} added, but its address could not be found.', { domain: e.domain }),
    );
    if (added) setDomain('');
  };
  const remove = (e: AccessEntry) =>
    action.perform(
      { title: removeTitle, message: t('Remove {domain}?', { domain: e.domain }), confirmText: 'Remove', danger: true },
      () => endpoints.remove(e.id),
      t('{domain} removed.', { domain: e.domain }),
    );

  return (
    <Card title={title}>
      <p class="muted">
        {t(help)} {t('The address is looked up once, when the site is added.')}
      </p>
      <Form onSubmit={add} busy={action.busy} disabled={host === '' || invalid} submitText="Add">
        <TextField
          label="Domain"
          placeholder="example.com"
          inputMode="url"
          autocapitalize="none"
          spellcheck={false}
          value={domain}
          onValue={setDomain}
          error={invalid ? 'Type a site name such as gcash.com (letters, digits, dots and dashes only).' : null}
        />
      </Form>
      <ActionNotice action={action} />
      <RemovableTable state={state} columns={columns} rowKey={(e) => e.id} empty={empty} busy={action.busy} onRemove={remove} />
    </Card>
  );
}
