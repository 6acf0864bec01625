// The DNS editor's text split into entries: at every run of white space and
// commas, empty pieces dropped. The entries are sent as typed; the native
// side checks them.
export function splitDnsList(text) {
  return text.split(/[\s,]+/).filter((piece) => piece !== '');
}
