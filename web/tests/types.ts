// SPDX-License-Identifier: MIT
// Compiled (never run) by tsc in tools/web-test: the package's declarations
// hold together and describe the API as the README uses it.
import { Decoder, convert, decode, version, wav, type Damage, type Decoded } from 'dravix';

async function use(bytes: Uint8Array): Promise<void> {
    const v: string = await version();
    const decoded: Decoded = await decode(bytes, { variant: 'levcorp' });
    const samples: Int16Array = decoded.samples;
    const damage: Damage | null = decoded.damage;
    const file: Uint8Array = await wav(bytes.buffer, { name: 'a.acm', format: 'classic-mono' });
    const made = await convert(bytes, { name: 'a.acm' });
    const messages: string[] = made.messages;
    const decoder = await Decoder.open(bytes);
    decoder.seek(decoder.sampleCount / 2);
    const part: Int16Array = decoder.read(4096);
    const at: number = decoder.position;
    decoder.close();
    console.log(v, samples.length, damage, file.length, messages, part.length, at, decoder.closed);
    // @ts-expect-error: no such variant
    await decode(bytes, { variant: 'klingon' });
    // @ts-expect-error: no such format
    await wav(bytes, { format: 'flac' });
}
void use;
