export function Notice({ text }) {
  return (
    <div class="notice" role="alert">
      {text}
    </div>
  );
}
