// The sites lists take host names only: the server refuses anything else
// with "not a domain name", and the form says so before asking.

const LABEL = /^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/;

/** A host name of two or more labels, not an address; one trailing dot allowed. */
export function isDomainName(input: string): boolean {
  const name = input.endsWith('.') ? input.slice(0, -1) : input;
  if (name === '' || name.length > 253) return false;
  const labels = name.split('.');
  return labels.length >= 2 && labels.every((l) => LABEL.test(l)) && !/^\d+$/.test(labels[labels.length - 1]);
}

/** What an owner pasted, reduced to the host: "https://Shop.com/pay" gives "shop.com". */
export function hostOf(input: string): string {
  let s = input.trim().toLowerCase();
  s = s.replace(/^[a-z][a-z0-9+.-]*:\/\//, '');
  s = s.replace(/[/?#].*$/, '');
  return s;
}
