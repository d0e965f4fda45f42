document.getElementById("splash")?.setAttribute("data-ready", "yes");
