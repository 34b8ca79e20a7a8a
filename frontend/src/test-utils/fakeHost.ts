// A scripted stand-in for the runtime the desktop host injects (window.__STRAVEL_IPC__): answers
// commands from a table, records every call and subscription in one ordered journal, and
// delivers events to the page's listeners.
import type { HostEvent } from "@/bridge/host";

export type Answer = (args: Record<string, unknown>) => unknown;

export interface FakeHost {
  /** Every command call and subscription, in order: "invoke:<cmd>" or "listen:<event>". */
  journal: string[];
  calls: { cmd: string; args: Record<string, unknown> }[];
  callsOf(cmd: string): Record<string, unknown>[];
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  answers: Record<string, Answer>;
}

/** A rejection the way the host sends one: the value itself. */
export const reject = (value: unknown) => () => Promise.reject(value);

/** Answers: unknown commands reject as the host's dispatcher does for commands it lacks. */
export function installFakeHost(answers: Record<string, Answer> = {}): FakeHost {
  const listeners = new Map<string, Map<number, (e: HostEvent<unknown>) => void>>();
  let next = 1;
  const host: FakeHost = {
    journal: [],
    calls: [],
    answers,
    callsOf: (cmd) => host.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    emit: (event, payload) => {
      for (const fn of [...(listeners.get(event)?.values() ?? [])]) fn({ event, id: 0, payload });
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
  };
  window.__STRAVEL_IPC__ = {
    invoke: (cmd, args) => {
      const wire = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
      host.journal.push(`invoke:${cmd}`);
      host.calls.push({ cmd, args: wire });
      const answer = host.answers[cmd];
      if (!answer) return Promise.reject({ Generic: `Command '${cmd}' is not implemented yet` });
      try {
        return Promise.resolve(answer(wire));
      } catch (failure) {
        return Promise.reject(failure);
      }
    },
    listen: (event, handler) => {
      host.journal.push(`listen:${event}`);
      const id = next++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event)!.set(id, handler);
      return id;
    },
    unlisten: (event, id) => void listeners.get(event)?.delete(id),
    registerChannel: () => next++,
    setChannelHandler: () => {},
    unregisterChannel: () => {},
  };
  return host;
}

export function removeFakeHost(): void {
  delete window.__STRAVEL_IPC__;
}
