// Places the server's network validation texts next to the field they are
// about. The server names the field by a label at the start of its message.

export type NetworkField =
  | 'wan.interface'
  | 'lan.interface'
  | 'wan.ip'
  | 'wan.gateway'
  | 'lan.ip'
  | 'lan.netmask'
  | 'lan.dhcpStart'
  | 'lan.dhcpEnd'
  | 'wan.dns'
  | 'hotspot.ssid';

const LABELS: [string, NetworkField][] = [
  ['WAN interface:', 'wan.interface'],
  ['LAN interface:', 'lan.interface'],
  ['WAN IP:', 'wan.ip'],
  ['WAN gateway:', 'wan.gateway'],
  ['LAN IP:', 'lan.ip'],
  ['DHCP start:', 'lan.dhcpStart'],
  ['DHCP end:', 'lan.dhcpEnd'],
  ['LAN netmask:', 'lan.netmask'],
  ['WAN DNS:', 'wan.dns'],
  ['SSID ', 'hotspot.ssid'],
];

/** The form field an error text belongs to, or null for errors about the whole form. */
export function fieldForNetworkError(message: string): NetworkField | null {
  for (const [label, field] of LABELS) {
    if (message.startsWith(label)) return field;
  }
  return null;
}
