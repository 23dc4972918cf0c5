import { useState } from 'preact/hooks';
import type { SettingsMap } from '../api/types';
import { CheckboxField, Form, NumberField, SelectField, TextField } from '../components/form';
import { useAction, useAsync } from '../components/hooks';
import { ActionNotice, Card, Loader, Page } from '../components/ui';
import { formatBytes, formatSpeed } from '../lib/format';
import type { BrandingKind } from '../api/endpoints';
import { changedSettings, PROTECTED_KEYS, setMachineName, settingsAsText } from '../lib/settings';
import { setMachineZone } from '../lib/zone';
import { setToken } from '../auth';
import { api } from '../services';
import { t } from '../lib/i18n';

/**
 * One speed model: each customer's phone gets at most these speeds. The
 * machine keeps a second (global_*) key mirroring each one; they are not
 * shown, or the same value would appear under two labels.
 */
const SPEED_KEYS: [string, string][] = [
  ['default_user_down_kbps', 'Download (kbit/s)'],
  ['default_user_up_kbps', 'Upload (kbit/s)'],
];
const MIRROR_KEYS = ['global_down_kbps', 'global_up_kbps'];
/** What a power cut does to the customers' running time (power_cut_time). */
const POWER_CUT_CHOICES: ['runs' | 'stops', string][] = [
  ['runs', 'Time keeps running'],
  ['stops', 'Time stops while the machine is off'],
];
/** Keys with a field of their own; every other key is under "Advanced". */
const KNOWN = new Set([
  'machine_name', 'portal_name', 'portal_show_rates', 'portal_show_voucher', 'ssid', 'timezone',
  'free_time_enabled', 'free_time_minutes', 'coinslot_claim_secs', 'portal_logo', 'portal_background',
  'away_pause_enabled', 'away_pause_mins', 'venue_info_url', 'power_cut_time',
  ...MIRROR_KEYS, ...SPEED_KEYS.map(([k]) => k),
]);

export function SettingsScreen() {
  const state = useAsync(() => api.settings.get());
  return (
    <Page title="Settings">
      <Loader state={state}>{(s) => <SettingsForm original={s} onSaved={(fresh) => state.setData(() => fresh)} />}</Loader>
      <PasswordCard />
    </Page>
  );
}

function SettingsForm({ original, onSaved }: { original: SettingsMap; onSaved: (fresh: SettingsMap) => void }) {
  const [values, setValues] = useState<Record<string, string>>(() => settingsAsText(original));
  const [newKey, setNewKey] = useState('');
  const action = useAction();
  const bind = (key: string) => ({ value: values[key] ?? '', onValue: (v: string) => setValues((p) => ({ ...p, [key]: v })) });
  const toggle = (key: string) => ({ checked: values[key] === 'true', onValue: (v: boolean) => setValues((p) => ({ ...p, [key]: v ? 'true' : 'false' })) });
  const others = Object.keys(values)
    .filter((k) => !KNOWN.has(k))
    .sort();
  const changes = changedSettings(original, values);
  const count = Object.keys(changes).length;

  const save = () =>
    action.run(async () => {
      await api.settings.update(changes);
      // Twin keys mirror one value, so the server may now hold more changes
      // than were sent: the form starts again from what it holds, or a stale
      // twin would be sent back by the next save.
      const fresh = await api.settings.get().catch(() => null);
      if (fresh) {
        setValues(settingsAsText(fresh));
        onSaved(fresh);
        setMachineZone(String(fresh.timezone ?? ''));
        setMachineName(String(fresh.machine_name ?? ''));
      }
    }, count === 1 ? t('Saved 1 setting.') : t('Saved {n} settings.', { n: count }));

  const addKey = () => {
    const k = newKey.trim();
    if (k === '' || k in values) return;
    setValues((p) => ({ ...p, [k]: '' }));
    setNewKey('');
  };

  return (
    <Card title="Your hotspot" class="settings-card">
      <Form onSubmit={save} busy={action.busy} disabled={count === 0} submitText={count === 0 ? 'No changes' : count === 1 ? 'Save 1 change' : t('Save {n} changes', { n: count })}>
        <TextField label="Machine name" maxLength={100} {...bind('machine_name')} hint="Shown at the top of this admin app." />
        <TextField label="Wi-Fi name (SSID)" maxLength={32} {...bind('ssid')} hint="Takes effect at the next network apply." />
        <TimeZoneField {...bind('timezone')} />
        <fieldset>
          <legend>{t("Customers' page")}</legend>
          <TextField label="Page title" maxLength={100} {...bind('portal_name')} hint="The big name customers see when they join the Wi-Fi." />
          <CheckboxField label="Show the price list" {...toggle('portal_show_rates')} />
          <CheckboxField label="Show the voucher box" {...toggle('portal_show_voucher')} />
          <PictureField kind="logo" label="Logo" current={values.portal_logo ?? ''} />
          <PictureField kind="background" label="Background picture" current={values.portal_background ?? ''} />
          <TextField label="Page about your shop (optional)" inputMode="url" placeholder="https://" maxLength={2000} {...bind('venue_info_url')} hint="Newer phones offer it in their Wi-Fi details. Empty means none." />
        </fieldset>
        <fieldset>
          <legend>{t('Speed for each customer')}</legend>
          <p class="field-hint">{t('The most one phone can use. 0 means no limit.')}</p>
          <div class="grid-2">
            {SPEED_KEYS.map(([key, label]) => (
              <NumberField key={key} label={label} inputMode="numeric" {...bind(key)} hint={formatSpeed(Number(values[key]))} />
            ))}
          </div>
        </fieldset>
        <fieldset>
          <legend>{t('Free time')}</legend>
          <CheckboxField label="Offer free time once a day per device" {...toggle('free_time_enabled')} />
          <NumberField label="Free minutes" inputMode="numeric" {...bind('free_time_minutes')} placeholder="10" hint="Empty or below 1 means 10 minutes." />
        </fieldset>
        <fieldset>
          <legend>{t('Coin slot')}</legend>
          <NumberField
            label="Hold the slot for (seconds)"
            inputMode="numeric"
            {...bind('coinslot_claim_secs')}
            placeholder="60"
            hint="After a customer taps Insert coin, and after each coin. Coins dropped later are kept as unclaimed. 5 to 600; empty means 60."
          />
        </fieldset>
        <fieldset>
          <legend>{t('Phones that leave')}</legend>
          <CheckboxField label="Pause a customer's time when their phone leaves" {...toggle('away_pause_enabled')} />
          <NumberField
            label="after (minutes)"
            inputMode="numeric"
            {...bind('away_pause_mins')}
            placeholder="5"
            hint="A phone that sends nothing for this long and is gone from the Wi-Fi. Its time runs again as soon as it comes back. 1 to 120; empty means 5."
          />
        </fieldset>
        <fieldset>
          <legend>{t('Power cuts')}</legend>
          <SelectField
            label="While the machine is off, customers' time"
            value={values.power_cut_time === 'stops' ? 'stops' : 'runs'}
            options={POWER_CUT_CHOICES}
            onValue={(v) => setValues((p) => ({ ...p, power_cut_time: v }))}
            hint="Time keeps running: a customer's minutes count down as if the machine had stayed on. Time stops: each customer gets back the minutes they had when the power went, which is kinder where brownouts are common."
          />
        </fieldset>
        <details class="advanced">
          <summary>{t('Advanced')}</summary>
          <p class="field-hint">{t('Raw settings as the machine stores them. Change these only when told to.')}</p>
          {others.map((k) =>
            PROTECTED_KEYS.has(k) ? (
              <TextField key={k} label={k} value={values[k]} onValue={() => {}} readOnly hint="Managed by the machine." />
            ) : (
              <TextField key={k} label={k} {...bind(k)} />
            ),
          )}
          <div class="inline-form">
            <TextField label="New key" value={newKey} onValue={setNewKey} />
            <button type="button" class="btn" onClick={addKey} disabled={newKey.trim() === '' || newKey.trim() in values}>
              {t('Add key')}
            </button>
          </div>
        </details>
      </Form>
      <ActionNotice action={action} />
    </Card>
  );
}

const MAX_PICTURE = 512 * 1024;

/** The picture's address in a logo setting or a CSS background value ("url(/branding/…) center"). */
const pictureURL = (value: string): string => /url\(([^)]+)\)/.exec(value)?.[1] ?? (value.startsWith('/branding/') ? value : '');

/** One of the portal's pictures: shown, replaced by a file from the phone, or removed. Saved at once. */
function PictureField({ kind, label, current }: { kind: BrandingKind; label: string; current: string }) {
  const [url, setUrl] = useState(pictureURL(current));
  const [tooBig, setTooBig] = useState<string | null>(null);
  const action = useAction();
  const pick = (file: File | undefined) => {
    setTooBig(null);
    if (!file) return;
    if (file.size > MAX_PICTURE) {
      setTooBig(t('This picture is {size}; it may be at most 512 KB.', { size: formatBytes(file.size) }));
      return;
    }
    void action.run(async () => setUrl((await api.branding.upload(kind, file)).url), t(`${label} saved.`));
  };
  const remove = () => action.run(async () => (await api.branding.remove(kind), setUrl('')), t(`${label} removed.`));
  return (
    <div class="field picture-field">
      <label for={`picture-${kind}`}>{t(label)}</label>
      {url && <img src={url} alt={t(`Current ${label.toLowerCase()}`)} class="picture-preview" />}
      <input id={`picture-${kind}`} type="file" accept="image/png,image/jpeg,image/webp" disabled={action.busy} onChange={(e) => pick(e.currentTarget.files?.[0])} />
      {tooBig ? <div class="field-error">{tooBig}</div> : <div class="field-hint">{t('PNG, JPEG or WebP, at most 512 KB.')}</div>}
      {url && (
        <button type="button" class="btn btn-small" disabled={action.busy} onClick={remove}>
          {t(`Remove ${label.toLowerCase()}`)}
        </button>
      )}
      <ActionNotice action={action} />
    </div>
  );
}

const ZONE_HINT = "Schedules, today's sales and every time shown here follow this zone, whatever the phone's.";

/** The machine's zone, picked from the zones its database knows (typed in when the list cannot be read). */
function TimeZoneField({ value, onValue }: { value: string; onValue: (v: string) => void }) {
  const zones = useAsync(() => api.settings.timeZones());
  const names = zones.data ?? [];
  if (names.length === 0) return <TextField label="Time zone" value={value} onValue={onValue} placeholder="Asia/Manila" hint={ZONE_HINT} />;
  const options: [string, string][] = (names.includes(value) || value === '' ? names : [value, ...names]).map((z) => [z, z.replace(/_/g, ' ')]);
  return <SelectField label="Time zone" value={value} options={options} onValue={onValue} hint={ZONE_HINT} />;
}

function PasswordCard() {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [again, setAgain] = useState('');
  const action = useAction();
  const mismatch = again !== '' && next !== again;

  const submit = async () => {
    if (next === '' || mismatch) return;
    const changed = await action.run(
      () => api.changePassword(current, next),
      t('Password changed. Every other device signed in with the old one is signed out.'),
    );
    if (changed) {
      // The old token stopped working with the change; this device carries on with the new one.
      setToken(changed.token);
      setCurrent('');
      setNext('');
      setAgain('');
    }
  };

  return (
    <Card title="Admin password">
      <Form onSubmit={submit} busy={action.busy} submitText="Change password">
        <TextField label="Current password" type="password" autocomplete="current-password" value={current} onValue={setCurrent} />
        <TextField label="New password" type="password" autocomplete="new-password" value={next} onValue={setNext} hint="At most 72 bytes." />
        <TextField label="New password again" type="password" autocomplete="new-password" value={again} onValue={setAgain} error={mismatch ? 'The two new passwords differ.' : null} />
      </Form>
      <ActionNotice action={action} />
    </Card>
  );
}
