import type { Client } from '../api/types';
import { t } from './i18n';

/** Whether a phone made this address up (the locally administered bit): it has no maker. */
export function isPrivateMac(mac: string): boolean {
  const second = parseInt(mac.charAt(1), 16);
  return !Number.isNaN(second) && (second & 2) !== 0;
}

/** The name a phone goes by: the owner's label, else the name it gave, else its maker. */
export function deviceName(mac: string, client?: Pick<Client, 'label' | 'hostname' | 'vendor'> | null): string {
  if (client?.label || client?.hostname) return client.label || client.hostname;
  if (client?.vendor) return t('{maker} device', { maker: client.vendor });
  return isPrivateMac(mac) ? t('Device with a private address') : t('Unnamed device');
}

/** What else is known: the MAC, and the maker or that the address is private. */
export function deviceDetails(mac: string, client?: Pick<Client, 'label' | 'hostname' | 'vendor'> | null): string {
  const parts = [mac];
  if (client?.label && client.hostname) parts.push(client.hostname);
  if (client?.vendor && (client.label || client.hostname)) parts.push(client.vendor);
  else if (!client?.vendor && isPrivateMac(mac) && (client?.label || client?.hostname)) parts.push(t('private address'));
  return parts.join(' · ');
}

/** The phone in a sentence: the owner's or its own name, else its MAC. */
export function deviceCalled(mac: string, client?: Pick<Client, 'label' | 'hostname'> | null): string {
  return client?.label || client?.hostname || mac;
}
