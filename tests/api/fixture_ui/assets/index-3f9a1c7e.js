const root=document.getElementById("root");root.textContent="kestle fixture dashboard";
