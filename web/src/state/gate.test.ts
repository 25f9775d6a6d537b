// The noise gate worklet, run outside the audio thread with the globals it expects.
import { describe, expect, it } from 'vitest';
import source from '../../public/gate-worklet.js?raw';

interface Gate {
  process(inputs: Float32Array[][], outputs: Float32Array[][], params: Record<string, Float32Array>): boolean;
  port: { postMessage(m: unknown): void };
}

const RATE = 48000;
const BLOCK = 128;

/** Loads the worklet with a clock the test moves; returns the processor and its messages. */
function loadGate() {
  let ctor: (new () => Gate) | null = null;
  const clock = { now: 0 };
  const messages: unknown[] = [];
  class AudioWorkletProcessor {
    port = { postMessage: (m: unknown) => messages.push(m) };
  }
  const globals = {
    AudioWorkletProcessor,
    registerProcessor: (_: string, c: new () => Gate) => (ctor = c),
    sampleRate: RATE,
  };
  // currentTime is read on every block, so it is a getter over the test's clock.
  new Function('AudioWorkletProcessor', 'registerProcessor', 'sampleRate', 'clock', source.replaceAll('currentTime', 'clock.now'))(
    globals.AudioWorkletProcessor,
    globals.registerProcessor,
    globals.sampleRate,
    clock,
  );
  const gate = new (ctor as unknown as new () => Gate)();
  const params = { threshold: new Float32Array([-50]), hold: new Float32Array([0.25]) };
  /** Runs blocks of a sine at `db` dBFS for `secs`; answers the peak output of the last block. */
  const feed = (db: number, secs: number) => {
    const amp = 10 ** (db / 20) * Math.SQRT2;
    let peak = 0;
    for (let t = 0; t < secs; t += BLOCK / RATE) {
      const input = new Float32Array(BLOCK).map((_, i) => amp * Math.sin((2 * Math.PI * 440 * (i + t * RATE)) / RATE));
      const output = new Float32Array(BLOCK);
      gate.process([[input]], [[output]], params);
      peak = Math.max(...output.map(Math.abs));
      clock.now += BLOCK / RATE;
    }
    return peak;
  };
  return { feed, messages, params };
}

describe('noise gate', () => {
  it('keeps quiet noise out, lets speech through, holds and then closes', () => {
    const g = loadGate();
    expect(g.feed(-70, 0.2)).toBe(0);
    expect(g.messages).toEqual([]);
    const loud = g.feed(-20, 0.1);
    expect(loud).toBeGreaterThan(0.1);
    expect(g.messages).toEqual([{ open: true }]);
    // Below the threshold again: still open within the hold time …
    expect(g.feed(-70, 0.1)).toBeGreaterThan(0);
    // … and shut (gain at zero) once hold and release have passed.
    expect(g.feed(-70, 0.4)).toBe(0);
    expect(g.messages).toEqual([{ open: true }, { open: false }]);
  });

  it('follows its threshold', () => {
    const g = loadGate();
    g.params.threshold[0] = -30;
    expect(g.feed(-40, 0.2)).toBe(0);
    g.params.threshold[0] = -45;
    expect(g.feed(-40, 0.2)).toBeGreaterThan(0.01);
  });
});
