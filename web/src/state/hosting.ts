// The servers this program hosts: their status as the shell reports it (asked for again, never
// pushed), the commands on them, the configuration editor's model and the firewall answer.
import { signal } from '@preact/signals';
import { shellError } from '../transport/shell';
import type { ShellBridge } from '../transport/shellbridge';

export interface UpnpStatus {
  mapped: boolean;
  external_ip: string | null;
  cgnat: boolean;
  error: string | null;
}

export interface RelayStatus {
  address: string | null;
  connecting: boolean;
  error: string | null;
  turn_address: string | null;
}

export interface HostStatus {
  id: string;
  name: string;
  autostart: boolean;
  running: boolean;
  address: string | null;
  fingerprint: string | null;
  setup_code: string | null;
  error: string | null;
  data_dir: string;
  exposed: boolean;
  lan_ip: string | null;
  port: number;
  udp_port: number;
  tls: boolean;
  public_host: string;
  upnp: UpnpStatus | null;
  relay_enabled: boolean;
  relay: RelayStatus | null;
}

export interface FirewallStatus {
  supported: boolean;
  allow: number;
  block: number;
  network: string;
  error: string | null;
}

/** The firewall lets the servers through: no answer, no support, or allowing rules and no block. */
export function firewallOpen(f: FirewallStatus | null): boolean {
  return !f || !f.supported || (f.allow > 0 && f.block === 0);
}

/** The address the client itself uses for a hosted server: this computer, the server's port;
 *  a server listening on one address only is reached at that address. */
export function hostOrigin(h: HostStatus): string {
  let host = '127.0.0.1';
  let port = h.port;
  const m = h.address ? /^(.*):(\d+)$/.exec(h.address) : null;
  if (h.running && m) {
    port = Number(m[2]);
    if (m[1] && m[1] !== '0.0.0.0' && m[1] !== '[::]') host = m[1];
  }
  // In the form saved servers are looked up by (the URL's host: no default port, canonical IPv6).
  const origin = `${h.tls ? 'https' : 'http'}://${host}:${port}`;
  try {
    const u = new URL(origin);
    return `${u.protocol}//${u.host}`;
  } catch {
    return origin;
  }
}

export interface HostAddress {
  label: string;
  value: string;
}

/** Where others reach a hosted server: in the home network, from outside, through the relay. */
export function hostAddresses(h: HostStatus): HostAddress[] {
  const out: HostAddress[] = [];
  const scheme = h.tls ? 'https' : 'http';
  if (h.running) out.push({ label: 'Auf diesem Computer', value: hostOrigin(h) });
  if (h.exposed && h.lan_ip) out.push({ label: 'Heimnetz (LAN)', value: `${scheme}://${h.lan_ip}:${h.port}` });
  if (h.public_host) out.push({ label: 'Öffentlicher Name', value: `${scheme}://${h.public_host}:${h.port}` });
  if (h.upnp?.mapped && h.upnp.external_ip && !h.upnp.cgnat) out.push({ label: 'Extern (UPnP)', value: `${scheme}://${h.upnp.external_ip}:${h.port}` });
  if (h.relay?.address) out.push({ label: 'Relay', value: `${scheme}://${h.relay.address}` });
  return out;
}

/** One line each on reachability from outside: UPnP, carrier-grade NAT, the relay. */
export function reachNotes(h: HostStatus): string[] {
  const notes: string[] = [];
  if (!h.running) return notes;
  if (!h.exposed) {
    notes.push('Nur auf diesem Computer erreichbar.');
    return notes;
  }
  const u = h.upnp;
  if (u) {
    if (u.mapped) notes.push(`UPnP: Portweiterleitung am Router eingerichtet${u.external_ip ? ` (externe Adresse ${u.external_ip})` : ''}.`);
    else notes.push(`UPnP: keine Portweiterleitung${u.error ? ` – ${u.error}` : ''}.`);
    if (u.cgnat) notes.push('Carrier-Grade-NAT: Dein Anschluss teilt sich die externe Adresse mit anderen, von außen ist der Server nur über das Relay erreichbar.');
  } else {
    notes.push('UPnP: wird noch geprüft …');
  }
  if (!h.relay_enabled) notes.push('Relay: ausgeschaltet.');
  else if (h.relay?.connecting) notes.push('Relay: Verbindung wird aufgebaut …');
  else if (h.relay?.error) notes.push(`Relay: nicht erreichbar (${h.relay.error}).`);
  else if (h.relay?.address) notes.push(`Relay: erreichbar über ${h.relay.address}.`);
  return notes;
}

// ---- Configuration editor

export type FieldKind = 'text' | 'port' | 'count' | 'rate' | 'flag' | 'choice' | 'json';

export interface FieldSpec {
  /** Path in the configuration object, as "media.udp_port". */
  path: string;
  label: string;
  kind: FieldKind;
  choices?: string[];
  hint?: string;
  /** The largest whole number a count may be where the desktop program keeps it narrower. */
  max?: number;
}

export interface FieldGroup {
  title: string;
  fields: FieldSpec[];
}

export const CONFIG_GROUPS: FieldGroup[] = [
  {
    title: 'Netzwerk',
    fields: [
      { path: 'bind', label: 'Lauschadresse', kind: 'text', hint: '127.0.0.1: nur dieser Computer; 0.0.0.0: auch andere Computer' },
      { path: 'port', label: 'TCP-Port', kind: 'port' },
      { path: 'public_host', label: 'Öffentlicher Hostname', kind: 'text', hint: 'Name oder Adresse, unter der andere den Server erreichen' },
    ],
  },
  {
    title: 'TLS',
    fields: [
      { path: 'tls.enabled', label: 'TLS (HTTPS) einschalten', kind: 'flag' },
      { path: 'tls.cert_path', label: 'Zertifikatsdatei', kind: 'text', hint: 'leer: eigenes Zertifikat im Datenordner' },
      { path: 'tls.key_path', label: 'Schlüsseldatei', kind: 'text' },
    ],
  },
  {
    title: 'Sprache und Video',
    fields: [
      { path: 'media.stun_enabled', label: 'STUN einschalten', kind: 'flag' },
      { path: 'media.turn_enabled', label: 'TURN-Relay einschalten', kind: 'flag' },
      { path: 'media.udp_port', label: 'UDP-Port', kind: 'port' },
      { path: 'media.relay_ip', label: 'Relay-Adresse', kind: 'text' },
      { path: 'media.relay_port_min', label: 'Relay-Ports von', kind: 'port' },
      { path: 'media.relay_port_max', label: 'Relay-Ports bis', kind: 'port' },
      { path: 'media.max_voice_participants', label: 'Höchstzahl im Sprachkanal', kind: 'count' },
      { path: 'media.ice_servers', label: 'ICE-Server (JSON)', kind: 'json', hint: '[{"urls": ["stun:stun.example.org"]}]' },
    ],
  },
  {
    title: 'Grenzen',
    fields: [
      { path: 'limits.max_connections', label: 'Verbindungen insgesamt', kind: 'count' },
      { path: 'limits.max_connections_per_ip', label: 'Verbindungen je Adresse', kind: 'count' },
      { path: 'limits.ops_per_sec', label: 'Anfragen je Sekunde', kind: 'rate' },
      { path: 'limits.ops_burst', label: 'Anfragen auf einmal', kind: 'rate' },
      { path: 'limits.messages_per_sec', label: 'Nachrichten je Sekunde', kind: 'rate' },
      { path: 'limits.messages_burst', label: 'Nachrichten auf einmal', kind: 'rate' },
      { path: 'limits.auth_per_min', label: 'Anmeldungen je Minute', kind: 'rate' },
      { path: 'limits.auth_burst', label: 'Anmeldungen auf einmal', kind: 'rate' },
      { path: 'limits.session_days', label: 'Sitzungsdauer (Tage)', kind: 'count', max: 0xffff_ffff },
    ],
  },
  {
    title: 'Protokoll',
    fields: [
      { path: 'log.level', label: 'Protokollstufe', kind: 'choice', choices: ['error', 'warn', 'info', 'debug', 'trace'] },
      { path: 'log.max_files', label: 'Aufbewahrte Protokolldateien', kind: 'count' },
    ],
  },
];

export type HostConfig = Record<string, unknown>;

export function getPath(c: HostConfig, path: string): unknown {
  let v: unknown = c;
  for (const k of path.split('.')) v = v && typeof v === 'object' ? (v as Record<string, unknown>)[k] : undefined;
  return v;
}

/** The text a field shows for a value. */
export function fieldText(f: FieldSpec, v: unknown): string {
  if (v === undefined || v === null) return '';
  if (f.kind === 'json') return JSON.stringify(v);
  return String(v);
}

/** Reads a field's typed text into its value; a German text when it cannot be one. */
export function parseField(f: FieldSpec, text: string): { value: unknown } | { error: string } {
  const t = text.trim();
  switch (f.kind) {
    case 'port': {
      if (!/^\d+$/.test(t) || Number(t) > 65535) return { error: `${f.label}: bitte eine Zahl von 0 bis 65535` };
      return { value: Number(t) };
    }
    case 'count': {
      if (!/^\d+$/.test(t)) return { error: `${f.label}: bitte eine ganze Zahl ab 0` };
      if (f.max !== undefined && Number(t) > f.max) return { error: `${f.label}: bitte eine ganze Zahl von 0 bis ${f.max}` };
      if (!Number.isSafeInteger(Number(t))) return { error: `${f.label}: bitte eine ganze Zahl ab 0` };
      return { value: Number(t) };
    }
    case 'rate': {
      const n = Number(t.replace(',', '.'));
      if (!t || !Number.isFinite(n) || n < 0) return { error: `${f.label}: bitte eine Zahl ab 0` };
      return { value: n };
    }
    case 'json': {
      try {
        const v = JSON.parse(t || '[]');
        if (!Array.isArray(v)) return { error: `${f.label}: bitte eine Liste in JSON` };
        // Each entry as the desktop program reads it: an object with a list of texts in "urls",
        // name and password texts or null when given.
        for (const e of v) {
          if (!e || typeof e !== 'object' || Array.isArray(e)) return { error: `${f.label}: jeder Eintrag braucht die Form {"urls": ["stun:…"]}` };
          const x = e as Record<string, unknown>;
          if (!Array.isArray(x.urls) || !x.urls.every((u) => typeof u === 'string')) return { error: `${f.label}: jeder Eintrag braucht die Form {"urls": ["stun:…"]}` };
          for (const k of ['username', 'credential']) {
            if (k in x && x[k] !== null && typeof x[k] !== 'string') return { error: `${f.label}: Benutzername und Passwort müssen Texte sein` };
          }
        }
        return { value: v };
      } catch {
        return { error: `${f.label}: kein gültiges JSON` };
      }
    }
    case 'flag':
      return { value: t === 'true' };
    default:
      return { value: text };
  }
}

/** A copy of the configuration with one value set at its path. */
export function setPath(c: HostConfig, path: string, value: unknown): HostConfig {
  const [head, ...rest] = path.split('.');
  if (rest.length === 0) return { ...c, [head]: value };
  const inner = (c[head] && typeof c[head] === 'object' ? c[head] : {}) as HostConfig;
  return { ...c, [head]: setPath(inner, rest.join('.'), value) };
}

/** Builds the configuration to save from the texts of the edited fields; the errors, if any. */
export function applyFields(base: HostConfig, texts: Record<string, string>): { config: HostConfig; errors: string[] } {
  let config = base;
  const errors: string[] = [];
  for (const g of CONFIG_GROUPS) {
    for (const f of g.fields) {
      if (!(f.path in texts)) continue;
      const r = parseField(f, texts[f.path]);
      if ('error' in r) errors.push(r.error);
      else config = setPath(config, f.path, r.value);
    }
  }
  return { config, errors };
}

// ---- The state of the hosting screen

export class Hosting {
  readonly hosts = signal<HostStatus[]>([]);
  /** Ids of hosts with a command under way. */
  readonly busy = signal<ReadonlySet<string>>(new Set());
  readonly error = signal<string | null>(null);
  readonly firewall = signal<FirewallStatus | null>(null);
  readonly loaded = signal(false);

  constructor(private readonly bridge: ShellBridge) {}

  private mark(id: string, on: boolean): void {
    const next = new Set(this.busy.value);
    if (on) next.add(id);
    else next.delete(id);
    this.busy.value = next;
  }

  private put(h: HostStatus): void {
    const list = this.hosts.value;
    this.hosts.value = list.some((x) => x.id === h.id) ? list.map((x) => (x.id === h.id ? h : x)) : [...list, h];
  }

  async refresh(): Promise<void> {
    try {
      this.hosts.value = await this.bridge.invoke<HostStatus[]>('host_list');
      this.loaded.value = true;
    } catch (e) {
      this.error.value = shellError(e).message;
    }
  }

  /** Runs a command on one host; the status it answers (or a fresh list) replaces the old one. */
  private async run(id: string, command: string, args: Record<string, unknown>): Promise<boolean> {
    this.mark(id, true);
    this.error.value = null;
    try {
      const r = await this.bridge.invoke<HostStatus | null>(command, { id, ...args });
      if (r && typeof r === 'object') this.put(r);
      else await this.refresh();
      return true;
    } catch (e) {
      this.error.value = shellError(e).message;
      await this.refresh();
      return false;
    } finally {
      this.mark(id, false);
    }
  }

  start = (id: string) => this.run(id, 'host_start', {});
  stop = (id: string) => this.run(id, 'host_stop', {});
  restart = (id: string) => this.run(id, 'host_restart', {});
  setRelay = (id: string, enabled: boolean) => this.run(id, 'host_set_relay', { enabled });
  setAutostart = (id: string, autostart: boolean) => this.run(id, 'host_set_autostart', { autostart });
  rename = (id: string, name: string) => this.run(id, 'host_rename', { name });
  setupDone = (id: string) => this.run(id, 'host_setup_done', {});

  async remove(id: string, deleteData: boolean): Promise<boolean> {
    const ok = await this.run(id, 'host_remove', { deleteData });
    if (ok) this.hosts.value = this.hosts.value.filter((h) => h.id !== id);
    return ok;
  }

  /** Creates and starts a server; its status, or null with the error shown. */
  async create(name: string, exposed: boolean): Promise<HostStatus | null> {
    this.error.value = null;
    this.mark('', true);
    try {
      const h = await this.bridge.invoke<HostStatus>('host_create', { name, exposed });
      this.put(h);
      return h;
    } catch (e) {
      this.error.value = shellError(e).message;
      await this.refresh();
      return null;
    } finally {
      this.mark('', false);
    }
  }

  async loadConfig(id: string): Promise<HostConfig> {
    try {
      return await this.bridge.invoke<HostConfig>('host_config', { id });
    } catch (e) {
      throw shellError(e);
    }
  }

  /** Saves an edited configuration; the shell's German text on refusal. It applies at the next start. */
  async saveConfig(id: string, config: HostConfig): Promise<void> {
    try {
      await this.bridge.invoke('host_config_save', { id, config });
    } catch (e) {
      throw shellError(e);
    }
    await this.refresh();
  }

  async resetConfig(id: string): Promise<void> {
    try {
      await this.bridge.invoke('host_config_reset', { id });
    } catch (e) {
      throw shellError(e);
    }
    await this.refresh();
  }

  async checkFirewall(): Promise<void> {
    try {
      this.firewall.value = await this.bridge.invoke<FirewallStatus>('firewall_check');
    } catch {
      this.firewall.value = null;
    }
  }

  async openFirewall(): Promise<void> {
    try {
      this.firewall.value = await this.bridge.invoke<FirewallStatus>('firewall_open');
    } catch (e) {
      this.error.value = shellError(e).message;
    }
  }

  /** Whether to warn: an exposed, running server behind a firewall that does not let it through. */
  get firewallWarning(): boolean {
    return !firewallOpen(this.firewall.value) && this.hosts.value.some((h) => h.exposed && h.running);
  }
}
