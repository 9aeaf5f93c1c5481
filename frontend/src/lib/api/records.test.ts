// The records the program sends against the interfaces in types.ts. records.json lists each
// record's keys and types as the program's record tables write them (the program's own tests keep
// it so); an interface whose keys, optional keys or types differ from its record fails here, and
// so does an interface that is no record and is not listed below.
import { describe, expect, it } from 'vitest';
import * as ts from 'typescript';
import records from './records.json';
import typesSource from './types.ts?raw';

// The interfaces of types.ts that are not records of the program: payloads of its events built
// where they are sent, and what the front end itself sends.
const notRecords = [
  'CardFree',
  'DeepCheckProgress',
  'DiscrepancyFilter',
  'FolderListing',
  'IngestFinished',
  'LocationChecked',
  'RepairProgress',
];

type Fields = Record<string, string>;

// Each interface's keys ("name?" for an optional one) with their types spelled as records.json
// spells them: string-literal unions are strings, aliases are what they name, null comes last.
function interfaceFields(source: string): Map<string, Fields> {
  const file = ts.createSourceFile('types.ts', source, ts.ScriptTarget.Latest, true);
  const interfaces = new Map<string, ts.InterfaceDeclaration>();
  const aliases = new Map<string, ts.TypeNode>();
  for (const s of file.statements) {
    if (ts.isInterfaceDeclaration(s)) interfaces.set(s.name.text, s);
    if (ts.isTypeAliasDeclaration(s)) aliases.set(s.name.text, s.type);
  }

  const spell = (node: ts.TypeNode): string[] => {
    if (ts.isParenthesizedTypeNode(node)) return spell(node.type);
    if (ts.isUnionTypeNode(node)) {
      const parts = [...new Set(node.types.flatMap(spell))];
      return [...parts.filter((p) => p !== 'null'), ...parts.filter((p) => p === 'null')];
    }
    if (ts.isLiteralTypeNode(node)) {
      if (node.literal.kind === ts.SyntaxKind.NullKeyword) return ['null'];
      if (ts.isStringLiteral(node.literal)) return ['string'];
      if (ts.isNumericLiteral(node.literal)) return ['number'];
      return ['boolean'];
    }
    if (ts.isArrayTypeNode(node)) {
      const element = spell(node.elementType);
      return [element.length > 1 ? `(${element.join(' | ')})[]` : `${element[0]}[]`];
    }
    if (ts.isTypeReferenceNode(node)) {
      const name = node.typeName.getText(file);
      if (name === 'Record' && node.typeArguments?.length === 2) {
        return [`Record<string, ${spell(node.typeArguments[1]).join(' | ')}>`];
      }
      const alias = aliases.get(name);
      return alias ? spell(alias) : [name];
    }
    switch (node.kind) {
      case ts.SyntaxKind.StringKeyword:
        return ['string'];
      case ts.SyntaxKind.NumberKeyword:
        return ['number'];
      case ts.SyntaxKind.BooleanKeyword:
        return ['boolean'];
    }
    // An object type written in place: records are named, so this never equals one.
    return [node.getText(file)];
  };

  const fieldsOf = (decl: ts.InterfaceDeclaration): Fields => {
    let out: Fields = {};
    for (const clause of decl.heritageClauses ?? []) {
      for (const base of clause.types) {
        const parent = interfaces.get(base.expression.getText(file));
        if (parent) out = { ...out, ...fieldsOf(parent) };
      }
    }
    for (const m of decl.members) {
      if (!ts.isPropertySignature(m) || !m.type) continue;
      out[m.name.getText(file) + (m.questionToken ? '?' : '')] = spell(m.type).join(' | ');
    }
    return out;
  };

  return new Map([...interfaces].map(([name, decl]) => [name, fieldsOf(decl)]));
}

describe('records', () => {
  const interfaces = interfaceFields(typesSource);
  const sent = records as Record<string, Fields>;

  it.each(Object.keys(sent))('%s in types.ts has the keys and types the program writes', (name) => {
    expect(interfaces.get(name), `types.ts has no interface ${name}`).toBeDefined();
    expect(interfaces.get(name)).toEqual(sent[name]);
  });

  it('every other interface in types.ts is a payload known not to be a record', () => {
    const others = [...interfaces.keys()].filter((name) => !(name in sent)).sort();
    expect(others).toEqual(notRecords);
  });

  it('spells a field as records.json does', () => {
    const fields = interfaceFields(`
      type Kind = 'a' | 'b';
      interface Base { id: number }
      export interface X extends Base {
        kind: Kind | string;
        list: (Kind | null)[] | null;
        map?: Record<string, number>;
        flag: true | false;
        inner: { a: string };
      }`);
    expect(fields.get('X')).toEqual({
      id: 'number',
      kind: 'string',
      list: '(string | null)[] | null',
      'map?': 'Record<string, number>',
      flag: 'boolean',
      inner: '{ a: string }',
    });
  });
});
