#!/usr/bin/env python3
"""FidoNet helpers for the example node and the tosser round trip.

  ftn.py example <nodedir>   writes the example node's inbound *.MSG files
  ftn.py pkt <file.pkt>      decodes a type 2+ packet, one message a block
  ftn.py msg <file.msg>      shows one stored message

Written apart from the C++ code on purpose: a fault there cannot hide
itself in a reader that shares it.
"""
import re
import struct
import sys

def field(text, width):
    b = text.encode('latin-1')[:width - 1]
    return b + b'\0' * (width - len(b))

def parse_addr(a):
    zone, rest = a.split(':')
    net, rest = rest.split('/')
    node, point = (rest.split('.') + ['0'])[:2]
    return int(zone), int(net), int(node), int(point)

def make_msg(frm, frm_addr, to, to_addr, subject, date, body, serial,
             attr=0x0001):
    """A stored message (FTS-0001) with the kludges a player's editor and
    tosser would give it: MSGID, INTL across zones, FMPT/TOPT for points."""
    fz, fn, ff, fp = parse_addr(frm_addr)
    tz, tn, tf, tp = parse_addr(to_addr)
    head = (field(frm, 36) + field(to, 36) + field(subject, 72) +
            field(date, 20) +
            struct.pack('<6H', 0, tf, ff, 0, fn, tn) + b'\0' * 8 +
            struct.pack('<3H', 0, attr, 0))
    kl = '\x01MSGID: %s %08x\r' % (frm_addr, serial)
    if fz != tz:
        kl += '\x01INTL %d:%d/%d %d:%d/%d\r' % (tz, tn, tf, fz, fn, ff)
    if fp:
        kl += '\x01FMPT %d\r' % fp
    if tp:
        kl += '\x01TOPT %d\r' % tp
    text = kl + '\r'.join(body) + '\r'
    return head + text.encode('latin-1') + b'\0'

NODE = '2:250/1.0'
PLAYERS = {
    # a point of the node itself, a node in another zone, a plain node
    'ann': ('Ann Archer', '2:250/1.5', 'Ann at home'),
    'bob': ('Bob Baxter', '1:100/5.0', 'Baxter BBS'),
    'cyd': ('Cyd Corr', '2:250/7.0', 'Corr Point'),
}

# (directory, file, player, date, lines) of the example's inbound mail:
# the joins wait in the netmail area, later turns' orders beside it.
EXAMPLE = [
    ('netmail', '2.msg', 'ann', '22 Dec 26  19:02:11', [
        'join as Sirius League', 'info']),
    ('netmail', '3.msg', 'bob', '22 Dec 26  19:40:53', [
        'Hello, I would like to play.', '',
        'join Orion Compact', 'planets']),
    ('netmail', '4.msg', 'cyd', '22 Dec 26  20:17:05', [
        '; my first orders', 'join as Vega Union', 'direct']),
    ('turns/2', 'ann.msg', 'ann', '23 Dec 26  18:30:00', [
        'planets', 'map Barolon', 'scout Orevin from Barolon',
        'send all ships to Corutis',
        'send 30 ships from Barolon to Corutis']),
    ('turns/2', 'bob.msg', 'bob', '23 Dec 26  19:12:44', [
        'send 25 ships from Kalekar to Irvin',
        'write to Sirius League', 'Greetings from the Orion Compact.',
        'Shall we keep the peace between us?', '',
        'fleets']),
    ('turns/2', 'cyd.msg', 'cyd', '23 Dec 26  21:05:19', [
        'send 20 Zanamos Yrigon', 'scout Galarnax from Zanamos',
        'send 5 ships from Barolon to Zanamos']),
    ('turns/3', 'ann.msg', 'ann', '24 Dec 26  17:45:02', [
        'fleets', 'send 20 ships from Barolon to Orevin',
        'write to Orion Compact', 'Peace it is, for now.', '']),
    ('turns/3', 'bob.msg', 'bob', '24 Dec 26  18:20:37', [
        'join as Orion Empire', 'map Kalekar', 'send 30 Kalekar Galarnax']),
    ('turns/3', 'cyd.msg', 'cyd', '24 Dec 26  20:58:12', [
        'planets', 'write to all', 'Vega Union greets the galaxy.', '',
        'send 1 ship from Yrigon to Wenarbos']),
]

def example(nodedir):
    import os
    for n, (d, f, who, date, lines) in enumerate(EXAMPLE):
        name, addr, origin = PLAYERS[who]
        body = lines + ['', '--- ', ' * Origin: %s (%s)' % (origin, addr[:-2]
                        if addr.endswith('.0') else addr)]
        data = make_msg(name, addr, 'Velmorant', NODE, 'Andromeda', date,
                        body, 0x5a3c0000 + 0x101 * n)
        os.makedirs(os.path.join(nodedir, d), exist_ok=True)
        with open(os.path.join(nodedir, d, f), 'wb') as out:
            out.write(data)

def cstr(b):
    return b.split(b'\0', 1)[0].decode('latin-1')

def show_text(t):
    return t.replace('\x01', '^A').replace('\r\n', '\n').replace('\r', '\n')

def pkt(name):
    """Prints each message of a type 2+ packet (FSC-0039/FSC-0048 header
    over FTS-0001): the packet's 4D addresses, then per message the header
    fields and the text with its kludges shown as ^A."""
    b = open(name, 'rb').read()
    if len(b) < 58:
        sys.exit('short packet')
    (onode, dnode, year, month, day, hour, minute, sec, baud, ver, onet,
     dnet) = struct.unpack('<12H', b[0:24])
    qozone, qdzone = struct.unpack('<2H', b[34:38])  # FSC-0045 place
    cw_copy = struct.unpack('>H', b[40:42])[0]
    cw = struct.unpack('<H', b[44:46])[0]
    ozone, dzone, opoint, dpoint = struct.unpack('<4H', b[46:54])
    if ver != 2:
        sys.exit('not a type 2 packet')
    if not (cw & 1 and cw == cw_copy):  # not 2+: no zones or points here
        ozone, dzone, opoint, dpoint = qozone, qdzone, 0, 0
    elif onet == 0xffff:  # FSC-0048: a point's packet names its boss
        onet = struct.unpack('<H', b[38:40])[0]
    print('packet %d:%d/%d.%d -> %d:%d/%d.%d' % (ozone, onet, onode, opoint,
                                                dzone, dnet, dnode, dpoint))
    pos = 58
    while pos + 2 <= len(b):
        (mtype,) = struct.unpack('<H', b[pos:pos + 2])
        if mtype == 0:
            break
        if mtype != 2:
            sys.exit('bad message type %d at %d' % (mtype, pos))
        mon, mdn, mont, mdnt, attr, cost = struct.unpack('<6H', b[pos + 2:pos + 14])
        pos += 14
        date = b[pos:pos + 20]
        pos += 20
        fields = []
        for _ in range(4):  # to, from, subject, text: NUL-ended
            end = b.index(b'\0', pos)
            fields.append(b[pos:end])
            pos = end + 1
        to, frm, subj, text = (f.decode('latin-1') for f in fields)
        # The message's own 4D addresses: net and node from its header,
        # zones from INTL (else the packet's), points from FMPT and TOPT.
        fz, tz = ozone, dzone
        intl = re.search(r'\x01INTL (\d+):\d+/\d+ (\d+):\d+/\d+', text)
        if intl:
            tz, fz = int(intl.group(1)), int(intl.group(2))
        fmpt = re.search(r'\x01FMPT (\d+)', text)
        topt = re.search(r'\x01TOPT (\d+)', text)
        print('--- message')
        print('from:    %s, %d:%d/%d.%d' % (frm, fz, mont, mon,
                                          int(fmpt.group(1)) if fmpt else 0))
        print('to:      %s, %d:%d/%d.%d' % (to, tz, mdnt, mdn,
                                          int(topt.group(1)) if topt else 0))
        print('subject: %s' % subj)
        print('attr:    0x%04x' % attr)
        print('text:')
        print(show_text(text))

def msg(name):
    b = open(name, 'rb').read()
    print('from:    %s' % cstr(b[0:36]))
    print('to:      %s' % cstr(b[36:72]))
    print('subject: %s' % cstr(b[72:144]))
    dn, on, _, onet, dnet = struct.unpack('<5H', b[166:176])
    attr = struct.unpack('<H', b[186:188])[0]
    print('orig:    %d/%d  dest: %d/%d  attr: 0x%04x' % (onet, on, dnet, dn, attr))
    print(show_text(cstr(b[190:])))

if __name__ == '__main__':
    if len(sys.argv) != 3 or sys.argv[1] not in ('example', 'pkt', 'msg'):
        sys.exit(__doc__)
    {'example': example, 'pkt': pkt, 'msg': msg}[sys.argv[1]](sys.argv[2])
