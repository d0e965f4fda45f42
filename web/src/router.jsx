// In-place navigation between the five routes. The shell serves each route's document (and
// "/index.html" for the window's start page), so the router maps every such document path to
// its route, and moves between routes by pushing the bare route path with no history state.

import { useEffect, useState } from "preact/hooks";

export const ROUTES = ["/", "/pre_start", "/key_check", "/generate_keys", "/starter"];
export const NOT_FOUND = "/404";

// Route of a document path: "/", "/index", "/index.html" give "/"; "/starter.html" and
// "/starter/" give "/starter"; anything else is the not-found page.
export function routeOf(pathname) {
  let path = pathname.replace(/\/+$/, "") || "/";
  if (path.endsWith(".html")) path = path.slice(0, -".html".length);
  if (path.endsWith("/index")) path = path.slice(0, -"/index".length) || "/";
  return ROUTES.includes(path) ? path : NOT_FOUND;
}

const subscribers = new Set();
let current = typeof location === "undefined" ? "/" : routeOf(location.pathname);

export function navigate(route) {
  history.pushState(null, "", route);
  current = route;
  for (const notify of subscribers) notify(route);
}

export function useRoute() {
  const [route, setRoute] = useState(current);
  useEffect(() => {
    subscribers.add(setRoute);
    const onPop = () => {
      current = routeOf(location.pathname);
      setRoute(current);
    };
    window.addEventListener("popstate", onPop);
    return () => {
      subscribers.delete(setRoute);
      window.removeEventListener("popstate", onPop);
    };
  }, []);
  return route;
}

export function Link({ href, children, ...rest }) {
  const onClick = (event) => {
    event.preventDefault();
    navigate(href);
  };
  return (
    <a href={href} onClick={onClick} {...rest}>
      {children}
    </a>
  );
}
