#!/usr/bin/env python3
"""Writes the profile corpus: the INI files of this folder and queries.txt, the questions the
corpus test asks of each of them (format in ../profile_queries.h).

The files are checked in; run this again after changing it and check in what it wrote:
    python3 tests/params/corpus/make_corpus.py

File names must not be the platform's device names (NUL, CON, AUX, PRN, COM1.., LPT1..), with
or without an extension: Windows opens the device instead of the file.
"""

import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
QUERIES = []
FILES = {}


def write(name, data):
    if isinstance(data, str):
        data = data.encode('latin-1')
    FILES[name] = data


def esc(text):
    out = ''
    for ch in text:
        b = ord(ch)
        if ch == '\\':
            out += '\\\\'
        elif ch == '|':
            out += '\\|'
        elif b < 0x20 or b >= 0x7f:
            out += '\\x%02X' % b
        else:
            out += ch
    return out


def comment(text):
    QUERIES.append('')
    QUERIES.append('# ' + text)


def S(file, section, key, default='DEF', size=64):
    QUERIES.append('S|%s|%s|%s|%s|%d' % (file, esc(section), esc(key), esc(default), size))


def I(file, section, key, default=-77):
    QUERIES.append('I|%s|%s|%s|%d' % (file, esc(section), esc(key), default))


def SI(file, section, key, default='DEF', size=64, int_default=-77):
    S(file, section, key, default, size)
    I(file, section, key, int_default)


# --- values, keys and sections of an LF file --------------------------------------------------
write('values.ini', """\
top=before any header
[Values]
plain=abc
spaced =   abc   
tabbed=\tabc\t
inner blanks = a \t b
double="abc"
single='abc'
one="a"
empty quotes=""
empty singles=''
quoted blank=' '
lone quote="
mismatched="abc'
inner quote="a"b"
quote at end=a"
quoted spaces= " a " 
semicolon=abc ;comment
semicolon tight=abc;comment
hash=abc #x
empty=
no equals
dup=first
dup=second
nothing first
nothing first=second
=blank name
=second blank name
;comment=hidden
; a comment without equals
#hash=h
[unclosed
after unclosed=1
  key with spaces   = v
MixedCase=upper
eqeq==x=y
k[x]=bracket inside
[Header] trailing text
k=header
[Brackets]]x
k=last bracket
[Two]x]y
k=two brackets
[A]=x
k=equals after header
  [Indented]  
k=indented
[ Spaced Name ]
k=spaced name
[]
k=empty header
[Values]
late=in the repeated section
[Upper]
K=first of two
[upper]
k=second of two
[Latin]
\xc9cole=1
\xe9cole=2
[\xc4rger]
k=3
[Empty Section]
""")
comment('values, keys and sections')
for key in ['plain', 'spaced', 'tabbed', 'inner blanks', 'double', 'single', 'one', 'empty quotes',
            'empty singles', 'quoted blank', 'lone quote', 'mismatched', 'inner quote',
            'quote at end', 'quoted spaces', 'semicolon', 'semicolon tight', 'hash', 'empty',
            'no equals', 'dup', 'nothing first', '', ' ', ';comment', '; a comment without equals',
            '#hash', '[unclosed', 'after unclosed', 'key with spaces', 'MixedCase', 'mixedcase',
            'MIXEDCASE', 'eqeq', 'k[x]', 'late', 'missing']:
    SI('values.ini', 'Values', key)
S('values.ini', ' Values ', ' plain ')
S('values.ini', '\tVALUES\t', '\tPLAIN\t')
S('values.ini', 'values\x0b', 'plain\x0c')
S('values.ini', 'Values', 'plain\x01')
S('values.ini', 'Values\x01', 'plain')
for section in ['', ' ']:
    S('values.ini', section, 'top')
    S('values.ini', section, 'k')
for section in ['Header', 'Header] trailing text', 'Brackets', 'Brackets]', 'Two', 'Two]x', 'A',
                'A]=x', 'Indented', 'Spaced Name', ' Spaced Name ', '[Values]', 'Upper', 'upper',
                'Missing', 'Empty Section']:
    SI('values.ini', section, 'k')
S('values.ini', 'Indented', 'k[x]')
for section, key in [('Latin', '\xc9cole'), ('Latin', '\xe9cole'), ('Latin', '\xe9COLE'),
                     ('Latin', '\xc9COLE'), ('\xc4rger', 'k'), ('\xe4rger', 'k'), ('\xc4RGER', 'K')]:
    S('values.ini', section, key)

# --- line ends ---------------------------------------------------------------------------------
write('crlf.ini', b'[S]\r\nk=v\r\nk2 = v2 \r\n\r\n[T]\r\nk=t\r\n')
write('cr_only.ini', b'[S]\rk=v\rk2=v2\r[T]\rk=t')
write('mixed_line_ends.ini', b'[S]\n\rk=v\r\r\nk2=v2\n\n\r[T]\r\n\nk=t')
write('no_final_line_end.ini', b'[S]\nk2=x\nk=v')
write('no_final_line_end_empty.ini', b'[S]\nk2=x\nk=')
write('header_at_end.ini', b'[S]\nk2=x\n[T]')
write('empty.ini', b'')
write('blank_lines_only.ini', b'\n\r\n \t \n\x1a')
comment('line ends, empty files, a missing file')
for name in ['crlf.ini', 'cr_only.ini', 'mixed_line_ends.ini', 'no_final_line_end.ini',
             'no_final_line_end_empty.ini', 'header_at_end.ini', 'empty.ini',
             'blank_lines_only.ini', 'missing.ini']:
    for section, key in [('S', 'k'), ('S', 'k2'), ('T', 'k')]:
        SI(name, section, key)

# --- which characters are blanks ---------------------------------------------------------------
blanks = '[Blanks]\n'
probe = [b for b in range(1, 0x21) if b not in (0x0a, 0x0d)] + [0x7f, 0x81, 0x85, 0xa0, 0xad, 0xff]
for b in probe:
    blanks += 'v%02x=%sv%s\n' % (b, chr(b), chr(b))
    blanks += '%sn%02x%s=v\n' % (chr(b), b, chr(b))
blanks += '[Ctrl-Z]\x1a\nk=z\x1a\n\x1a'
write('blanks.ini', blanks)
comment('which characters are blanks around values, names and asked-for names')
for b in probe:
    S('blanks.ini', 'Blanks', 'v%02x' % b)
    S('blanks.ini', 'Blanks', 'n%02x' % b)
    S('blanks.ini', 'Blanks', '%sn%02x' % (chr(b), b))
    I('blanks.ini', 'Blanks', 'v%02x' % b)
S('blanks.ini', 'Ctrl-Z', 'k')

# --- integers ----------------------------------------------------------------------------------
numbers = ['12', '-5', '+7', '0', '-0', '0x10', '0X10', '0xA', '0xa', '0xfg', '0x', '-0x10',
           '0xFFFFFFFF', '0b101', '0B1', '0o17', '0O7', '012', '09', '12abc', 'abc', '1 2', '- 3',
           '+-3', '-', '+', '  9', '\x0b5', '\x015', '" 42"', '"7"', "'8'", '"-1"', '"5', '"',
           '""', '""5', '4294967297', '4294967295', '2147483647', '2147483648', '-2147483648',
           '-2147483649', '99999999999999999999999999999999999',
           '1234567890123456789012345678', '12345678901234567890123456789',
           '123456789012345678901234567890', '0000000000000000000000000000001',
           '\xb2', '\xbd', '1e3', '1.5', '20 ;comment', '20;comment']
text = '[Numbers]\n'
for i, value in enumerate(numbers):
    text += 'n%d=%s\n' % (i, value)
write('numbers.ini', text)
comment('integers: signs, prefixes, junk, quotes, overflow, the 29-character window')
for i in range(len(numbers)):
    I('numbers.ini', 'Numbers', 'n%d' % i)
    I('numbers.ini', 'Numbers', 'n%d' % i, 3)
    S('numbers.ini', 'Numbers', 'n%d' % i)
I('numbers.ini', 'Numbers', 'missing', 0)
I('numbers.ini', 'Numbers', 'missing', -2147483648)
I('numbers.ini', 'Numbers', 'missing', 2147483647)
I('missing.ini', 'Numbers', 'n0', 5)

# --- defaults and buffer sizes -----------------------------------------------------------------
write('sizes.ini', '[S]\nplain=abc\ndouble="abc"\none="a"\nempty=\nquoted spaces= " a " \n'
                   'long=0123456789012345678901234567890123456789\n')
comment('defaults: trailing spaces, quotes; the same with a missing file')
for default in ['def  ', ' ', '  ', '"q"', "'q'", '', '  x  ', '"q', ' "q" ', '"  "', '"a" ',
                '"', '\t\t', 'x\t ', 'x \t']:
    for size in [64, 3]:
        S('sizes.ini', 'S', 'missing', default, size)
    S('missing.ini', 'S', 'missing', default, 64)
comment('buffer sizes 0..8 on plain and quoted values and defaults')
for size in range(0, 9):
    for key in ['plain', 'double', 'one', 'empty', 'quoted spaces']:
        S('sizes.ini', 'S', key, 'DEF', size)
    S('sizes.ini', 'S', 'missing', '"abcd"', size)
    S('sizes.ini', 'S', 'missing', 'abcd', size)
    S('missing.ini', 'S', 'missing', '"abcd"', size)
for size in [31, 32, 40, 41, 42]:
    S('sizes.ini', 'S', 'long', 'DEF', size)

# --- encodings ---------------------------------------------------------------------------------
body = ('[S]\r\nk=v\r\nlatin=\xe9t\xe9\r\neuro=\u20ac5\r\nnbsp=\xa0v\xa0\r\nwide=\u4e00x\u4e00\r\n'
        '[\xc4rger]\r\n\xc9cole=1\r\n')
write('utf8_bom.ini', b'\xef\xbb\xbf' + body.encode('utf-8'))
write('utf8_no_bom.ini', body.encode('utf-8'))
write('utf16le_bom.ini', b'\xff\xfe' + body.encode('utf-16-le'))
write('utf16be_bom.ini', b'\xfe\xff' + body.encode('utf-16-be'))
write('utf16le_no_bom.ini', body.encode('utf-16-le'))
write('bom_only.ini', b'\xef\xbb\xbf')
write('utf16_bom_only.ini', b'\xff\xfe')
write('double_bom.ini', b'\xef\xbb\xbf\xef\xbb\xbf[S]\nk=v\n[T]\nk=t\n')
write('bom_then_blanks.ini', b'\xef\xbb\xbf  \t[S]\nk=v\n')
write('utf8_bom_malformed.ini',
      b'\xef\xbb\xbf[S]\n'
      b'cut=x\xe4\xb8y\n'              # a 3-byte sequence missing its last byte
      b'surrogate=\xed\xa0\x80z\n'     # an encoded surrogate
      b'overlong2=\xc0\x80z\n'
      b'overlong3=\xe0\x80\x80z\n'
      b'overlong4=\xf0\x80\x80\x80z\n'
      b'too large=\xf4\x90\x80\x80z\n'
      b'five bytes=\xf8\x88\x80\x80\x80z\n'
      b'lone continuation=a\x80b\n'
      b'c1 control=\xc2\x80z\n'
      b'three bytes=\xe0\xa0\x80z\n'
      b'ffff=\xef\xbf\xbfz\n'
      b'four bytes=\xf0\x9f\x98\x80z\n'
      b'cut at line end=\xe4\xb8\n'
      b'euro=\xe2\x82\xac\n'
      b'bad byte=a\xffb\xc3c\n')
write('utf8_bom_cut_at_end.ini', b'\xef\xbb\xbf[S]\nk=\xe4A')
write('utf16_surrogates.ini',
      b'\xff\xfe' + '[S]\nk=\U0001F600\nl=\ud800x\nm=\udc00\n'.encode('utf-16-le', 'surrogatepass'))
comment('encodings: byte-order marks, UTF-8 and UTF-16, files without a mark')
for name in ['utf8_bom.ini', 'utf8_no_bom.ini', 'utf16le_bom.ini', 'utf16be_bom.ini',
             'utf16le_no_bom.ini', 'bom_only.ini', 'utf16_bom_only.ini']:
    for section, key in [('S', 'k'), ('S', 'latin'), ('S', 'euro'), ('S', 'nbsp'), ('S', 'wide'),
                         ('\xc4rger', '\xc9cole'), ('\xe4rger', '\xe9cole')]:
        S(name, section, key)
    I(name, '\xc4rger', '\xc9cole')
for name in ['double_bom.ini', 'bom_then_blanks.ini']:
    S(name, 'S', 'k')
    S(name, 'T', 'k')
for key in ['cut', 'surrogate', 'overlong2', 'overlong3', 'overlong4', 'too large', 'five bytes',
            'lone continuation', 'c1 control', 'three bytes', 'ffff', 'four bytes',
            'cut at line end', 'euro', 'bad byte']:
    S('utf8_bom_malformed.ini', 'S', key)
S('utf8_bom_cut_at_end.ini', 'S', 'k')
for key in 'klm':
    S('utf16_surrogates.ini', 'S', key)

# --- zero bytes --------------------------------------------------------------------------------
write('zero_bytes.ini',
      b'[S]\nk=1\nx\x00y=2\nv=ab\x00cd\nz=\x00\nw= a\x00 \nt \x00u=3\n'
      b'[T\x00X]\nk=4\n[A \x00B]\nk=5\n[C\x00 D]\nk=6\n\x00[U]\nk=7\n')
write('zero_first.ini', b'\x00[S]\nk=1\n[T]\nk=2\n')
write('zero_last.ini', b'[S]\nk=1\n[T]\nk=2\n\x00\x00\x00')
comment('zero bytes in names, values, headers and lines')
for section, key in [('S', 'k'), ('S', 'x'), ('S', 'x\x01y'), ('S', 'v'), ('S', 'z'), ('S', 'w'),
                     ('S', 't'), ('S', 't '), ('S', ''), ('T', 'k'), ('A', 'k'), ('C', 'k'),
                     ('U', 'k')]:
    SI('zero_bytes.ini', section, key)
for name in ['zero_first.ini', 'zero_last.ini']:
    S(name, 'S', 'k')
    S(name, 'T', 'k')

# --- long lines --------------------------------------------------------------------------------
long_value = ''.join(chr(ord('a') + i % 26) for i in range(70000))
write('long_lines.ini', '[S]\nk=' + long_value + '\n' + 'K' * 5000 + '=long key\n[' + 'N' * 5000 +
      ']\nk=long section\n[T]\nk=after\n')
comment('long lines: a 70000-character value, 5000-character names')
for size in [32, 4096, 65535, 65536, 69999, 70000, 70001, 100000]:
    S('long_lines.ini', 'S', 'k', 'DEF', size)
I('long_lines.ini', 'S', 'k')
S('long_lines.ini', 'S', 'K' * 5000)
S('long_lines.ini', 'S', 'K' * 4999)
S('long_lines.ini', 'N' * 5000, 'k')
S('long_lines.ini', 'T', 'k')

# --- a file that is not text -------------------------------------------------------------------
rng = random.Random(4)
noise = bytes(rng.randrange(256) for _ in range(6000))
write('not_text.bin', b'\x00\x01' + noise[:3000] + b'\n[S]\nk=v\n' + noise[3000:])
noise2 = bytes(rng.randrange(256) for _ in range(3000))
write('not_text_utf16.bin', b'\xff\xfe' + noise2 + '\n[S]\nk=v\n'.encode('utf-16-le') + noise2)
comment('files that are not text')
for name in ['not_text.bin', 'not_text_utf16.bin']:
    SI(name, 'S', 'k')
    SI(name, 'S', 'missing')
    S(name, '', '')

# --- the tuning file ---------------------------------------------------------------------------
# The keys the parameter loaders read, with the camera loader's defaults.
LOADER_KEYS = [('Exposure', 6), ('Brightness', 16), ('Contrast', 20), ('Hue', 0), ('Saturation', 48),
               ('Gamma', 1), ('Sharpness', 4), ('WhiteBalance', 7795), ('Rgain', 4), ('Ggain', 64),
               ('Bgain', 32), ('Flicker', 1), ('Vertical', 0), ('Mirror', 0),
               ('FilterBackground', 0), ('VerticalCorrected', 0), ('MirrorCorrected', 0),
               ('ForceCheckFingerLeave', 0), ('SupportAuxDevice', 0), ('SensorExposure', 0),
               ('SensorMirrored', 0), ('CalcCounts', 0), ('MaxLuma', 0), ('MinLuma', 0)]
MODELS = ['0', '1', '16', '17', '1028', '1029', '2050', '99', ' 16 ', '016', '+16', '-1', '']


def tuning_queries(name, reader_names):
    for model in MODELS:
        S(name, 'ReaderID', model, '', 32)
    for reader in reader_names:
        for version in range(-1, 11):
            I(name, '%s_%d' % (reader, version), 'Exposure', 0)
        for version in [0, 3, 5, 7, 8, 9]:
            for key, default in LOADER_KEYS:
                I(name, '%s_%d' % (reader, version), key, default)


CRLF_TUNING = """\
[ReaderID]
16=SVC16
17=SVC16
1028=SVU28
1029=SVU29
2050=SV-Composite 2050
99=

[SVC16_3]
Exposure=180
Brightness=16
Contrast=20
Hue=0
Saturation=48
Gamma=1
Sharpness=4
Rgain=4
Ggain=64
Bgain=32
Flicker=1
Vertical=0
Mirror=0
FilterBackground=1
VerticalCorrected=0
MirrorCorrected=1
ForceCheckFingerLeave=0
SupportAuxDevice=0
SensorExposure=0
SensorMirrored=0

[SVC16_7]
Exposure=220
Brightness=18
Contrast=24
Hue=0
Saturation=40
Gamma=3
Sharpness=6
Rgain=5
Ggain=60
Bgain=30
Flicker=2
Vertical=1
Mirror=1
FilterBackground=1
VerticalCorrected=1
MirrorCorrected=1
ForceCheckFingerLeave=1
SupportAuxDevice=1
SensorExposure=1200
SensorMirrored=1

[SVC16_8]
Exposure=240
SensorExposure=900

[SVC16_9]
Exposure=0
Brightness=99

[SVU28_5]
Exposure=150
Gamma=2
Sharpness=7
FilterBackground=0
VerticalCorrected=1
MirrorCorrected=1
SupportAuxDevice=1

[SVU29_0]
Exposure=100

[SV-Composite 2050_7]
Exposure=144
Gamma=140
Brightness=5
Contrast=31
Saturation=0
Sharpness=14
WhiteBalance=7795
Mirror=1
Vertical=0
FilterBackground=1
VerticalCorrected=0
MirrorCorrected=0
SupportAuxDevice=0
ForceCheckFingerLeave=1
SensorExposure=0
CalcCounts=12
MaxLuma=180
MinLuma=60
"""
write('svtune3a91.bin', CRLF_TUNING.replace('\n', '\r\n'))
comment('the tuning file as shipped: CRLF')
tuning_queries('svtune3a91.bin', ['SVC16', 'SVU28', 'SVU29', 'SV-Composite 2050', 'svc16'])

HAND_EDITED = """\
; tuning file, edited by hand
[readerid]
16 = "SVC16"   
1029=\tSVU29 ; the old reader
1028='SVU28'
2050=SVC16 and a name longer than thirty-one characters
17
17=SVC16
16=SVU28

[svc16_7]
; first pass
exposure = 230 ; measured on site
Brightness=\t18\t
Contrast="24"
Gamma=0x3
Sharpness=-6
Rgain= +5
Ggain=60abc
Bgain=
Flicker
Vertical=1 0
Mirror=true
SensorExposure=1200;
SensorMirrored= 1

[SVC16_7]
Exposure=999

[SVC16_5]
Exposure=-1

[SVC16_4]
Exposure=" 0 "

[ SVC16_3 ] old values
Exposure=01
Hue=-0

[SVU29_8]
Exposure=4294967297
MaxLuma=2147483648

[SVC16 and a name longer than thirty-one characters_7]
Exposure=7
[SVC16 and a name longer than thir_7]
Exposure=8
[SVC16 and a name longer than thirty-_7]
Exposure=9"""
write('tune_hand_edited.bin', HAND_EDITED)
comment('a tuning file edited by hand: LF, blanks, quotes, comments, repeats, junk numbers')
tuning_queries('tune_hand_edited.bin',
               ['SVC16', 'SVU28', 'SVU29', 'SVC16 and a name longer than thirty-one characters',
                'SVC16 and a name longer than thir', 'SVC16 and a name longer than thirty-'])

write('tune_utf8_bom.bin', b'\xef\xbb\xbf' + CRLF_TUNING.replace('\n', '\r\n').encode('utf-8'))
write('tune_utf16le.bin', b'\xff\xfe' + CRLF_TUNING.replace('\n', '\r\n').encode('utf-16-le'))
comment('the tuning file saved with a UTF-8 mark and as UTF-16')
for name in ['tune_utf8_bom.bin', 'tune_utf16le.bin']:
    tuning_queries(name, ['SVC16', 'SV-Composite 2050'])


def main():
    for name, data in FILES.items():
        with open(os.path.join(HERE, name), 'wb') as f:
            f.write(data)
    with open(os.path.join(HERE, 'queries.txt'), 'w', newline='\n') as f:
        f.write('# Written by make_corpus.py: the questions the corpus test asks (format in\n')
        f.write('# ../profile_queries.h). Edit make_corpus.py, not this file.\n')
        f.write('\n'.join(QUERIES).lstrip('\n') + '\n')
    print('%d files, %d queries' % (len(FILES), sum(1 for q in QUERIES if q and q[0] != '#')))


if __name__ == '__main__':
    main()
