// Compiled (not run) by run-node-tests.sh with tsc --strict: the package's
// declarations describe what a program does with it.
import * as purlane from '../../../bindings/node';

export async function session(): Promise<void> {
  const list: purlane.ModuleInfo[] = await purlane.listModules();
  for (const info of list) {
    const text: string = info.serial;
    const bytes: Buffer = info.serialBytes;
    const version: number = info.version;
    const kind: purlane.Kind = info.kind;
    const relays: number = info.relays;
    console.log(kind === 'hid-relay', relays <= purlane.RELAYS_MAX);
    const why: purlane.PurlaneError | null = info.ok ? null : new purlane.PurlaneError(info.status);
    console.log(text, bytes, version, info.identified, info.reason, why);
  }
  const m: purlane.Module = await purlane.open({ serial: Buffer.from('X') });
  await purlane.open({ path: m.path });
  await purlane.open();
  await purlane.open({ first: true });
  await m.pulse(1, '1m30s');
  try {
    await purlane.open({});
  } catch (e) {
    if (e instanceof purlane.SeveralModules) {
      const paths: string[] = e.modules.map((info) => info.path);
      const code: 9 = e.code;
      console.log(paths, code);
    }
  }
  const relay: purlane.Relay = m.relay(1);
  await relay.on();
  await relay.off();
  await relay.set(true);
  const on: boolean = await relay.isOn();
  const serial: string = await m.serial();
  const raw: Buffer = await m.serialBytes();
  const states: boolean[] = await m.getRelays();
  await m.setAll(states.length === m.relays && m.kind !== 'purlane');
  await m.pulse(2, 0.5, { signal: AbortSignal.timeout(100) });
  console.log(on, serial, raw, m.closed, await m.version());
  try {
    await m.close();
  } catch (e) {
    if (e instanceof purlane.Busy) {
      const code: 3 = e.code;
      console.log(code, e.name, e.message);
    } else if (e instanceof purlane.NotSupported) {
      const code: 12 = e.code;
      const name: string = e.resultName;
      console.log(code, name, purlane.resultName(purlane.results.NOT_SUPPORTED), purlane.kinds.HID_RELAY);
    } else if (e instanceof purlane.LibraryNotFound) {
      console.log(e.candidates.join());
    }
  }
  const timeout: purlane.ResultCode = purlane.results.TIMEOUT;
  console.log(timeout === purlane.Timeout.code, purlane.strerror(timeout), purlane.libraryPath(),
    purlane.SERIAL_MAX, purlane.BUSY_TIMEOUT_MS);
}
