// The not-found page: the one screen that keeps the context menu and text selection.

export function NotFound() {
  return (
    <div class="not-found">
      <div class="not-found-line">
        <h1 class="not-found-code">404</h1>
        <h2 class="not-found-text">This page could not be found.</h2>
      </div>
    </div>
  );
}
