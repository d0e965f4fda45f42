// js-libp2p 3 uses Promise.withResolvers, which Node 20 lacks; this module is imported before
// any libp2p module so that it is in place when they load.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function withResolvers () {
    let resolve
    let reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}
