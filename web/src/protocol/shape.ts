// Checks that a record from the server has the fields the screens read, with their types. A
// record that fails is left out: one broken message, guild or member must not keep the message
// list or the channel list from being drawn for the rest of the session.
import type { ChatMessage, Guild, Member } from './types';

type Rec = Record<string, unknown>;

const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);
const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isStr = (v: unknown): v is string => typeof v === 'string';
const numOrNull = (v: unknown) => v === null || isNum(v);
/** Milliseconds a Date can hold: the date formats throw on anything beyond. */
const isTime = (v: unknown): v is number => isNum(v) && Math.abs(v) <= 8.64e15;
const timeOrNull = (v: unknown) => v === null || isTime(v);
const listOf = (v: unknown, item: (x: unknown) => boolean) => Array.isArray(v) && v.every(item);

function isAttachment(v: unknown): boolean {
  return isRec(v) && isStr(v.id) && isStr(v.filename) && isNum(v.size) && isStr(v.mime);
}

function isReaction(v: unknown): boolean {
  return isRec(v) && isStr(v.emoji) && listOf(v.users, isNum);
}

function isPoll(v: unknown): boolean {
  return (
    isRec(v) &&
    isStr(v.question) &&
    listOf(v.options, (o) => isRec(o) && isStr(o.text) && listOf(o.voters, isNum)) &&
    typeof v.multi === 'boolean' &&
    timeOrNull(v.ends_at)
  );
}

function isReplyPreview(v: unknown): boolean {
  return v === null || (isRec(v) && isNum(v.id) && isNum(v.author_id) && isStr(v.content));
}

export function isChatMessage(v: unknown): v is ChatMessage {
  return (
    isRec(v) &&
    isNum(v.id) &&
    isNum(v.channel_id) &&
    isNum(v.author_id) &&
    isStr(v.content) &&
    numOrNull(v.reply_to) &&
    isReplyPreview(v.reply_preview) &&
    isTime(v.created_at) &&
    timeOrNull(v.edited_at) &&
    listOf(v.mentions, isNum) &&
    listOf(v.attachments, isAttachment) &&
    listOf(v.reactions, isReaction) &&
    numOrNull(v.pinned_at) &&
    numOrNull(v.forwarded_from) &&
    (v.poll === undefined || v.poll === null || isPoll(v.poll))
  );
}

function isChannel(v: unknown): boolean {
  return (
    isRec(v) &&
    isNum(v.id) &&
    isStr(v.name) &&
    isStr(v.kind) &&
    numOrNull(v.category_id) &&
    isNum(v.position) &&
    numOrNull(v.last_message_id) &&
    isNum(v.perms)
  );
}

export function isGuild(v: unknown): v is Guild {
  return (
    isRec(v) &&
    listOf(v.categories, (c) => isRec(c) && isNum(c.id) && isStr(c.name) && isNum(c.position)) &&
    listOf(v.channels, isChannel) &&
    listOf(v.roles, (r) => isRec(r) && isNum(r.id) && isStr(r.name) && isNum(r.permissions) && isNum(r.position)) &&
    isNum(v.perms)
  );
}

export function isMember(v: unknown): v is Member {
  return (
    isRec(v) &&
    isNum(v.id) &&
    isStr(v.username) &&
    isStr(v.display_name) &&
    isStr(v.status) &&
    (v.roles === undefined || listOf(v.roles, isNum))
  );
}
