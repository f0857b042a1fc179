"""Reads and writes tables with the independent readers for the engine tests.

dump-dbfread PATH   prints the table as JSON (fields, and every record with its
                    deleted mark) as python3-dbfread sees it
dump-dbf PATH       the same through python3-dbf
write PATH SPEC     creates a Visual FoxPro table with python3-dbf from the JSON
                    SPEC {"fields": "...", "records": [[...], ...], "deleted": [i, ...]}
"""
import json
import sys


def dump_dbfread(path):
    import dbfread
    table = dbfread.DBF(path, load=True, raw=False, char_decode_errors='strict',
                        encoding='latin-1')
    out = {'fields': [[f.name, f.type, f.length] for f in table.fields], 'records': []}
    for rec in table.records:
        out['records'].append({'deleted': False, 'values': clean(dict(rec))})
    for rec in table.deleted:
        out['records'].append({'deleted': True, 'values': clean(dict(rec))})
    return out


def clean(values):
    values.pop('_NullFlags', None)
    for k, v in list(values.items()):
        if isinstance(v, bytes):
            values[k] = v.decode('latin-1')
        elif isinstance(v, float) and v.is_integer():
            values[k] = int(v)
    return values


def dump_dbf(path):
    import dbf
    table = dbf.Table(path, codepage='cp1252')
    table.open(dbf.READ_ONLY)
    out = {'fields': [], 'records': []}
    for name in table.field_names:
        info = table.field_info(name)
        out['fields'].append([name.upper(), chr(info.field_type) if isinstance(info.field_type, int)
                              else str(info.field_type), info.length])
    for rec in table:
        values = {}
        for name in table.field_names:
            v = rec[name]
            if isinstance(v, str):
                v = v.rstrip(' ')
            elif isinstance(v, float) and v.is_integer():
                v = int(v)
            values[name.upper()] = v
        out['records'].append({'deleted': bool(dbf.is_deleted(rec)), 'values': values})
    table.close()
    return out


def write(path, spec):
    import dbf
    table = dbf.Table(path, spec['fields'], dbf_type='vfp', codepage='cp1252')
    table.open(dbf.READ_WRITE)
    for values in spec['records']:
        table.append(tuple(values))
    for i in spec.get('deleted', []):
        dbf.delete(table[i])
    table.close()


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == 'dump-dbfread':
        print(json.dumps(dump_dbfread(path)))
    elif mode == 'dump-dbf':
        print(json.dumps(dump_dbf(path)))
    elif mode == 'write':
        write(path, json.loads(sys.argv[3]))
    else:
        raise SystemExit('unknown mode ' + mode)


if __name__ == '__main__':
    main()
