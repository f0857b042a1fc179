"""Prints a table as python3-dbfread reads it: a first line with the field names
(name:type:length), then one line per live record, values in field order, all
separated by tabs; a last line "deleted N" counts the rows marked deleted."""
import sys

import dbfread


def text(v):
    if v is None:
        return ''
    if isinstance(v, float) and v.is_integer():
        return str(int(v))
    return str(v)


def main(path):
    table = dbfread.DBF(path, load=True, encoding='latin-1', char_decode_errors='strict')
    fields = [f for f in table.fields if f.name != '_NullFlags']
    print('\t'.join('%s:%s:%d' % (f.name, f.type, f.length) for f in fields))
    for rec in table.records:
        print('\t'.join(text(rec[f.name]) for f in fields))
    print('deleted %d' % len(table.deleted))


if __name__ == '__main__':
    main(sys.argv[1])
